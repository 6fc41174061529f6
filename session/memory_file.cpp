// The session's memory file: the shared mapping and its checks, the writers' lock.
#include "session/memory_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void say(std::string* why, const std::string& path, const std::string& reason) {
    if (why) *why = path + ": " + reason;
}

std::uint8_t* map(int fd) {
    void* base = mmap(nullptr, pc_memory_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return base == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(base);
}

}  // namespace

std::unique_ptr<MappedPcMemory> MappedPcMemory::open(const std::string& path, std::string* why) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        say(why, path, std::strerror(errno));
        return nullptr;
    }
    // The checks are made on the descriptor that gets mapped, so nothing can be swapped in
    // between the check and the mapping.
    struct stat st {};
    const char* refusal = nullptr;
    if (fstat(fd, &st) != 0)
        refusal = "cannot be examined";
    else if (!S_ISREG(st.st_mode))
        refusal = "not a regular file";
    else if (st.st_uid != getuid())
        refusal = "owned by another user";
    else if ((st.st_mode & 07777) != 0600)
        refusal = "mode is not 0600";
    else if (static_cast<std::size_t>(st.st_size) != pc_memory_size)
        refusal = "not the size of PC memory";
    std::uint8_t* base = refusal ? nullptr : map(fd);
    if (!base) {
        say(why, path, refusal ? refusal : std::strerror(errno));
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<MappedPcMemory>(new MappedPcMemory(fd, base));
}

std::unique_ptr<MappedPcMemory> MappedPcMemory::create(const std::string& path, std::string* why) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        say(why, path, std::strerror(errno));
        return nullptr;
    }
    std::uint8_t* base = nullptr;
    // fchmod as well: the umask may have taken bits away from 0600.
    bool ok = fchmod(fd, 0600) == 0;
    if (!ok) say(why, path, std::strerror(errno));
    // Every page is reserved now: a sparse file on a full file system would only fail later,
    // with SIGBUS, at the first touch of a page that has no room.
    if (int error = ok ? posix_fallocate(fd, 0, pc_memory_size) : 0; error != 0) {
        ok = false;
        say(why, path,
            error == ENOSPC ? "the disk is full: no room for the session's " + std::to_string(pc_memory_size / 1024) +
                                  " KiB of memory"
                            : std::string(std::strerror(error)));
    }
    if (ok && !(base = map(fd))) {
        ok = false;
        say(why, path, std::strerror(errno));
    }
    if (!ok) {
        close(fd);
        unlink(path.c_str());
        return nullptr;
    }
    return std::unique_ptr<MappedPcMemory>(new MappedPcMemory(fd, base));
}

MappedPcMemory::~MappedPcMemory() {
    munmap(memory_.data(), pc_memory_size);
    close(fd_);
}

PcMemoryLock::PcMemoryLock(int fd, Mode mode) : fd_(fd) {
    if (fd_ < 0) return;
    int r;
    do r = flock(fd_, mode == exclusive ? LOCK_EX : LOCK_SH);
    while (r != 0 && errno == EINTR);
    held_ = r == 0;
}

PcMemoryLock::~PcMemoryLock() {
    if (held_) flock(fd_, LOCK_UN);
}
