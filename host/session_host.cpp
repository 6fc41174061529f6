// Starting the session host: its directory, memory, socket and pty, the fork, and the guardian
// that puts the terminal back whatever became of the host.
#include "host/session_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/session_loop.h"
#include "pc/records.h"
#include "session/paths.h"
#include "session/protocol.h"

namespace {

// What the guardian needs: set by start_session_host in the process that stays behind.
struct Guarded {
    pid_t host = -1;
    int terminal_fd = -1;
    termios saved{};
    std::string session_dir;
    std::string own_user_dir;  // the session's own directory around session_dir, when it has one
    int stdout_fd = -1;  // this process's standard output and error before they went to the pty
    int stderr_fd = -1;
};
Guarded guarded;

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The host's own entries for the seven vectors: in the BIOS segment, each an IRET whose
// control-block word leads to no block, so a chain ends there.
void fill_vectors(std::uint8_t* memory) {
    for (int n = 0; n < 256; ++n) {
        std::uint16_t offset = static_cast<std::uint16_t>(0x1000 + 4 * n);
        FarPtr entry{offset, pc_bios_segment};
        std::memcpy(memory + 4 * n, &entry, sizeof entry);
        memory[pc_bios_segment * 16u + offset] = 0xCF;  // IRET
    }
}

// A directory without the lock file: whether a host still listens on its socket.
bool socket_answers(const std::string& dir) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/" + session_socket_name;
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return true;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                   (errno == ECONNREFUSED || errno == ENOENT);
    ::close(fd);
    return !refused;
}

bool host_alive(const std::string& dir, pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    // A live pid may be another process by now: the lock tells whether a host still holds it.
    int fd = ::open((dir + "/" + host_lock_name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? socket_answers(dir) : true;
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Session directories whose host is gone; the caller holds the user directory's lock.
void remove_stale_sessions(const std::string& user_dir) {
    DIR* d = ::opendir(user_dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 2 || name[0] != 's' || name.find_first_not_of("0123456789", 1) != std::string::npos) continue;
        std::string dir = user_dir + "/" + name;
        if (!is_private_dir(dir)) continue;
        if (!host_alive(dir, static_cast<pid_t>(std::atol(name.c_str() + 1)))) remove_session_dir(dir);
    }
    ::closedir(d);
}

// Makes the session's objects in the host process; on failure the reason, and nothing is left.
bool make_session(const std::string& user_dir, SessionSetup& s, std::string* why) {
    int lock = ::open((user_dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        *why = system_error(user_dir + "/lock");
        return false;
    }
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    remove_stale_sessions(user_dir);
    s.session_dir = user_dir + "/s" + std::to_string(::getpid());
    bool ok = false;
    do {
        if (::mkdir(s.session_dir.c_str(), 0700) != 0) {
            *why = system_error(s.session_dir);
            break;
        }
        ::chmod(s.session_dir.c_str(), 0700);
        std::string lock_path = s.session_dir + "/" + host_lock_name;
        int alive = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (alive < 0 || ::flock(alive, LOCK_EX) != 0) {
            *why = system_error(lock_path);
            break;
        }
        // Held, never closed, until the host's end: the descriptor goes with the process.
        s.memory = MappedPcMemory::create(s.session_dir + "/" + session_memory_name, why);
        if (!s.memory) break;
        fill_vectors(s.memory->memory().data());

        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string socket_path = s.session_dir + "/" + session_socket_name;
        if (socket_path.size() >= sizeof addr.sun_path) {
            *why = socket_path + ": name too long";
            break;
        }
        std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
        s.listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        mode_t old_mask = ::umask(0177);
        int bound = s.listen_fd < 0 ? -1 : ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::umask(old_mask);
        if (bound != 0 || ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(s.listen_fd, 16) != 0) {
            *why = system_error(socket_path);
            break;
        }
        ok = true;
    } while (false);
    if (!ok) remove_session_dir(s.session_dir);
    ::close(lock);
    return ok;
}

// A directory the session had for itself alone: its lock file, then the directory.
void remove_own_user_dir(const std::string& dir) {
    if (!dir.empty()) remove_session_dir(dir);
}

// The host process, from the fork on; tells the waiting parent through `ready` (a 0 byte, or the
// reason it could not start) and never returns.
[[noreturn]] void host_main(int ready, int terminal, const termios& saved, int master, int slave,
                            const std::string& slave_path, const std::string& user_dir, bool own_user_dir,
                            pid_t parent) {
    // The host ends in order when the process that started it goes (the guardian stays as long
    // as the session; without it nobody would put the terminal back after a kill).
    ::prctl(PR_SET_PDEATHSIG, SIGHUP);
    if (::getppid() != parent) ::_exit(1);
    // The time zone is read now, while a descriptor is sure to be free for it: the tick count
    // since midnight depends on it.
    ::tzset();
    SessionSetup s;
    s.saved = saved;
    s.master_fd = master;
    s.slave_fd = slave;
    s.slave_path = slave_path;
    std::string why;
    bool ok = make_session(user_dir, s, &why);
    if (ok) {
        ::setenv(session_env_name, s.session_dir.c_str(), 1);
        // A description of the terminal of the host's own, so that non-blocking I/O on it leaves
        // the one the other processes share alone.
        char name[256];
        if (::ttyname_r(terminal, name, sizeof name) == 0)
            s.terminal_fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (s.terminal_fd < 0) s.terminal_fd = ::fcntl(terminal, F_DUPFD_CLOEXEC, 3);
        s.lend_fd = ::fcntl(terminal, F_DUPFD_CLOEXEC, 3);
        if (s.terminal_fd < 0 || s.lend_fd < 0) {
            why = system_error("terminal");
            remove_session_dir(s.session_dir);
            ok = false;
        }
    }
    // Standard input and output stay the terminal for nobody: the host writes through its own fd.
    int null = -1;
    if (ok && (null = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0) {
        why = system_error("/dev/null");
        remove_session_dir(s.session_dir);
        ok = false;
    }
    if (!ok) {
        (void)!::write(ready, why.data(), why.size());
        ::_exit(1);
    }
    int status = run_session(s, [&](const std::string& failure) {
        if (!failure.empty()) {
            remove_session_dir(s.session_dir);
            (void)!::write(ready, failure.data(), failure.size());
            return;
        }
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(null);
        char zero = 0;
        (void)!::write(ready, &zero, 1);
        ::close(ready);
    });
    // Ended in order, the session's own directory goes too (the guardian may have been killed).
    if (own_user_dir) remove_own_user_dir(user_dir);
    ::_exit(status);
}

// After the host's end (`status` as waitpid gave it): the terminal as it was before the host
// started, and the session's objects gone, whether the host ended in order or not.
void put_terminal_back(int status) {
    ::put_terminal_back(guarded.terminal_fd, guarded.saved, guarded.session_dir.c_str(), guarded.own_user_dir.c_str(),
                        WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The guardian's own program, beside this one's directory as installed (bin/ and libexec/) and
// as built; empty when it is not there.
std::string guardian_program() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    std::string path = dir + "../libexec/tambres2-guardian";
    return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Becomes the guardian's small program, which waits for the host as this process would (the host
// stays its child); returns only when that cannot be done.
void exec_guardian() {
    std::string program = guardian_program();
    if (program.empty()) return;
    // The terminal stays open across the exec; SIGTERM and SIGHUP wait, blocked, until the
    // guardian has its handlers, so none is lost between the two programs.
    int flags = ::fcntl(guarded.terminal_fd, F_GETFD);
    if (flags < 0 || ::fcntl(guarded.terminal_fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return;
    std::string mode;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&guarded.saved);
    for (std::size_t i = 0; i < sizeof guarded.saved; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        mode += hex;
    }
    std::string host = std::to_string(guarded.host), terminal = std::to_string(guarded.terminal_fd);
    sigset_t held, old;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &held, &old);
    char* args[] = {const_cast<char*>("tambres2-guardian"), host.data(), terminal.data(), guarded.session_dir.data(),
                    mode.data(), guarded.own_user_dir.data(), nullptr};
    ::execv(program.c_str(), args);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::fcntl(guarded.terminal_fd, F_SETFD, flags);
}

void forward_signal(int sig) {
    if (guarded.host > 0) ::kill(guarded.host, sig);
}

}  // namespace

int start_session_host(std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return 1;
    };
    int terminal = ::isatty(0) ? 0 : ::isatty(1) ? 1 : -1;
    if (terminal < 0) return fail("standard input is not a terminal");
    termios saved{};
    if (::tcgetattr(terminal, &saved) != 0) return fail(system_error("tcgetattr"));
    winsize ws{};
    if (::ioctl(terminal, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) ws = winsize{25, 80, 0, 0};
    std::string why;
    bool own_dir = false;
    std::string user_dir = session_user_dir(&why, &own_dir);
    if (user_dir.empty()) return fail(why);
    std::string own_user_dir = own_dir ? user_dir : std::string();
    // Every way out before the guardian takes over leaves no directory of the session's behind.
    auto fail_clean = [&](const std::string& e) {
        remove_own_user_dir(own_user_dir);
        return fail(e);
    };

    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave_name[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, slave_name, sizeof slave_name) != 0) {
        std::string e = system_error("pty");
        if (master >= 0) ::close(master);
        return fail_clean(e);
    }
    int slave = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        std::string e = system_error(slave_name);
        ::close(master);
        return fail_clean(e);
    }
    // The shell's terminal starts as the user's was: same mode, same size.
    ::tcsetattr(slave, TCSANOW, &saved);
    ::ioctl(slave, TIOCSWINSZ, &ws);

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        std::string e = system_error("pipe");
        ::close(master);
        ::close(slave);
        return fail_clean(e);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t parent = ::getpid();
    pid_t host = ::fork();
    if (host < 0) {
        std::string e = system_error("fork");
        ::close(master);
        ::close(slave);
        ::close(ready[0]);
        ::close(ready[1]);
        return fail_clean(e);
    }
    if (host == 0) {
        ::close(ready[0]);
        host_main(ready[1], terminal, saved, master, slave, slave_name, user_dir, own_dir, parent);
    }
    ::close(ready[1]);
    ::close(master);
    std::string answer;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(ready[0], buf, sizeof buf);
        if (n > 0) {
            answer.append(buf, static_cast<std::size_t>(n));
            if (answer[0] == 0) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(ready[0]);
    if (answer.empty() || answer[0] != 0) {
        ::close(slave);
        int status = 0;
        while (::waitpid(host, &status, 0) < 0 && errno == EINTR) {
        }
        ::tcsetattr(terminal, TCSANOW, &saved);
        return fail_clean(answer.empty() ? "the session host ended at its start" : answer);
    }
    guarded.host = host;
    guarded.terminal_fd = ::fcntl(terminal, F_DUPFD_CLOEXEC, 3);
    guarded.saved = saved;
    guarded.session_dir = user_dir + "/s" + std::to_string(host);
    guarded.own_user_dir = own_user_dir;
    ::setenv(session_env_name, guarded.session_dir.c_str(), 1);
    guarded.stdout_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    guarded.stderr_fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(slave);
    return 0;
}

void become_session_guardian() {
    if (guarded.host <= 0) std::exit(0);
    std::fflush(stdout);
    std::fflush(stderr);
    // Nothing of the session's pty stays open here: the shell's hang-up depends on the host alone.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) ::close(null);
    }
    guard_signals(forward_signal);
    // It only waits: the small program does that without this one's libraries in memory.
    exec_guardian();

    put_terminal_back(wait_for_host(guarded.host));
    ::_exit(0);
}

void stop_session_host() {
    if (guarded.host <= 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    // What this process wrote into the session is relayed as the host ends in order; a host that
    // does not end within a few seconds is killed, and the terminal put back here.
    ::kill(guarded.host, SIGTERM);
    int status = -1;  // not in order, unless the host's own status says so
    for (int waited_ms = 0;; waited_ms += 10) {
        pid_t pid = ::waitpid(guarded.host, &status, WNOHANG);
        if (pid == guarded.host || (pid < 0 && errno != EINTR)) break;
        if (waited_ms == 3000) ::kill(guarded.host, SIGKILL);
        ::usleep(10000);
    }
    put_terminal_back(status);
    guarded.host = -1;
    guarded.own_user_dir.clear();
    ::unsetenv(session_env_name);
    if (guarded.stdout_fd >= 0) ::dup2(guarded.stdout_fd, 1);
    if (guarded.stderr_fd >= 0) ::dup2(guarded.stderr_fd, 2);
    for (int* fd : {&guarded.stdout_fd, &guarded.stderr_fd, &guarded.terminal_fd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}
