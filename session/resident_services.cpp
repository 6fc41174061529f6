// The toolkit's services over the session's memory file and control socket.
#include "session/resident_services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "session/client.h"
#include "session/paths.h"
#include "session/protocol.h"

// Finds the session named in the environment, maps its memory and asks its host over the control
// socket for a block, which a detached process then holds. memory() does the lookup the other
// calls rely on. allocate() may start a host first and leaves its open connection in
// registration_; start_copy() needs that connection, and keep() calls start_copy() before it ends
// the run. When an installation fails in a session this run started, abandon_session() takes the
// session down again.
PosixResidentServices::~PosixResidentServices() {
    if (registration_ >= 0) close(registration_);
}

void PosixResidentServices::report(const std::string& why) const {
    std::string line = "tambres2: " + why + "\n";
    ssize_t ignored = write(2, line.data(), line.size());
    (void)ignored;
}

PcMemory* PosixResidentServices::memory() {
    // The lookup is made once, failure included, so a refused memory file is reported a single
    // time; clearing looked_ forces a new one.
    if (!looked_) {
        looked_ = true;
        session_ = session_from_environment();
        if (!session_.empty()) {
            std::string why;
            mapped_ = MappedPcMemory::open(session_ + "/" + session_memory_name, &why);
            if (!mapped_) report(why);
        }
    }
    return mapped_ ? &mapped_->memory() : nullptr;
}

// Does nothing until memory() has mapped the file, so that call comes first.
void PosixResidentServices::lock_memory() {
    if (mapped_) lock_.emplace(mapped_->fd());
}

void PosixResidentServices::unlock_memory() { lock_.reset(); }

// In a session this run merely joined, only the report is made. Otherwise the connection and the
// mapping go before the host is stopped, and looked_ is cleared so that memory() searches afresh.
void PosixResidentServices::abandon_session(const std::string& why) {
    if (started_session_) {
        if (registration_ >= 0) close(registration_);
        registration_ = -1;
        mapped_.reset();
        if (hooks_.stop_session_host) hooks_.stop_session_host();
        started_session_ = false;
        session_.clear();
        looked_ = false;
    }
    report(why);
}

std::uint16_t PosixResidentServices::allocate(std::uint16_t* psp, std::uint16_t* segment) {
    std::string why;
    if (!memory()) {
        if (!session_.empty()) return 8;  // a session whose memory was refused (reported)
        if (!hooks_.start_session_host) {
            report("no session host to install into");
            return 8;
        }
        if (hooks_.start_session_host(&why) != 0) {
            report(why.empty() ? "the session host did not start" : why);
            return 8;
        }
        started_session_ = true;
        // memory() remembers the earlier miss; the second lookup finds the new session only if the
        // hook has put its name in the environment.
        looked_ = false;
        if (!memory()) {
            abandon_session("the new session has no memory");
            return 8;
        }
    }
    int fd = session_connect(session_, &why);
    if (fd < 0) {
        abandon_session(why);
        return 8;
    }
    std::uint16_t result = session_allocate(fd, psp, segment, &why);
    if (result != 0) {
        close(fd);
        abandon_session(why);
        return result;
    }
    registration_ = fd;
    return 0;
}

std::uint16_t PosixResidentServices::release(std::uint16_t psp) {
    if (!memory()) return isremove_no_block;
    std::string why;
    std::uint16_t result = session_release(session_, psp, &why);
    if (!why.empty()) report(why);
    return result;
}

std::uint16_t PosixResidentServices::program_paragraphs() {
    // The resident set of this process, the memory a copy goes on holding.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    unsigned long size = 0, resident = 0;
    int got = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    if (got != 2) return 0;
    // A paragraph is 16 bytes: with 4096-byte pages, 100 resident pages make 25600 paragraphs, and
    // from 256 pages on the result stays at 65535.
    unsigned long paragraphs = resident * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) / 16;
    return static_cast<std::uint16_t>(std::min(paragraphs, 0xFFFFul));
}

namespace {

// Everything but the registration and the memory goes: the copy holds no terminal, no pipe of
// the shell's and no descriptor of the run that installed it.
void keep_only(std::vector<int> kept) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        if (null > 2) close(null);
    }
    kept.push_back(2);
    std::sort(kept.begin(), kept.end());
    unsigned from = 3;
    // Closes the gaps between the kept numbers: with 5 and 7 kept, 3 to 4 go, then 6, then
    // everything from 8 up. The -1 that stands for no mapping is skipped.
    for (int fd : kept) {
        if (fd < 3) continue;
        if (static_cast<unsigned>(fd) > from) close_range(from, fd - 1, 0);
        from = fd + 1;
    }
    close_range(from, ~0u, 0);
}

}  // namespace

std::uint16_t PosixResidentServices::start_copy(IvHandler handler) {
    if (copy_started_) return 0;
    if (registration_ < 0) {
        report("nothing installed to keep resident");
        return 8;
    }
    // Output still buffered here would otherwise be duplicated into the forked processes.
    std::fflush(nullptr);
    // Two forks: the copy is nobody's child here, so the guardian's waiting sees only its host.
    pid_t middle = fork();
    if (middle == 0) {
        // The new session has no controlling terminal, and the second fork's child does not lead
        // it, so opening a terminal later cannot give the copy one.
        setsid();
        pid_t copy = fork();
        if (copy != 0) _exit(copy > 0 ? 0 : 1);
        keep_only({registration_, mapped_ ? mapped_->fd() : -1});
        signal(SIGPIPE, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        resident_copy_loop(registration_, handler);
    }
    // Saved before waitpid can overwrite errno.
    const int fork_error = errno;
    int middle_status = 0;
    while (middle > 0 && waitpid(middle, &middle_status, 0) < 0 && errno == EINTR) {
    }
    if (middle < 0 || !WIFEXITED(middle_status) || WEXITSTATUS(middle_status) != 0) {
        // Without its copy the registration would only hold a block nothing serves.
        close(registration_);
        registration_ = -1;
        abandon_session(middle < 0 ? std::string("the resident copy could not be started: fork: ") +
                                         std::strerror(fork_error)
                                   : std::string("the resident copy could not be started"));
        return 8;
    }
    copy_started_ = true;
    return 0;
}

void PosixResidentServices::keep(std::uint8_t status, std::uint16_t paragraphs, IvHandler handler) {
    (void)paragraphs;  // the copy keeps what its process holds
    if (start_copy(handler) != 0) _exit(8);
    // _exit writes out no stdio buffers, so they are emptied before any of the exits below.
    std::fflush(nullptr);
    // The copy holds its registration; this run's end is no longer the copy's.
    close(registration_);
    registration_ = -1;
    if (!started_session_) _exit(status);

    std::string why;
    if (!session_start_shell(session_, &why)) report(why);
    if (hooks_.become_session_guardian) hooks_.become_session_guardian();
    _exit(status);
}
