// A stand-in for the resident program in the session host's end-to-end tests: starts a session
// the way an installing run does, plays a resident copy over the control socket, and writes the
// byte streams the tests compare.
//
//   session_driver start            start a session here, its shell, then stay as its guardian
//   session_driver copy LOG MODE    install a copy hooking the timer and keyboard with Alt+1, then
//                                   serve activations in the background, logging each to LOG.
//                                   MODE quick: return at once; hold: draw, read the terminal
//                                   until 'q', then return having drawn; keyboard: hook the
//                                   keyboard alone, so nothing ever calls it
//   session_driver release PSP      ask the host to release a copy's memory
//   session_driver install FAULT    install through the toolkit as tambres2 does, starting the
//                                   session, whose host then fails the allocation: FAULT dies
//                                   (killed before it answers) or refuses (every segment taken);
//                                   prints the toolkit's code and the session, exits with the code
//   session_driver bytes            write the 256 byte values between two marks, raw
//   session_driver lines N          write "L1\n" ... "LN\n" as fast as the terminal takes them
//                                   (N 0: for ever)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/session_host.h"
#include "pc/records.h"
#include "platform/resident_toolkit.h"
#include "session/fd_passing.h"
#include "session/memory_file.h"
#include "session/protocol.h"
#include "session/resident_services.h"
#include "tests/fakes/fake_copy.h"

namespace {

int connect_session() {
    const char* dir = std::getenv(session_env_name);
    if (!dir || !*dir) return -1;
    std::string path = std::string(dir) + "/" + session_socket_name;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

template <class T>
bool send_msg(int fd, const T& msg) {
    return ::send(fd, &msg, sizeof msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof msg);
}

void log_line(const char* path, const std::string& line) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    std::string l = line + "\n";
    (void)!::write(fd, l.data(), l.size());
    ::close(fd);
}

std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// A copy's records laid by hand, as a copy of this driver's own would have them.
void install(std::uint8_t* memory, int memory_fd, std::uint16_t segment, std::uint16_t psp, bool timer) {
    FakeCopy copy;
    copy.segment = segment;
    copy.psp = psp;
    copy.time = IV_TIME{1, 2};
    copy.ident = "Testkopia 1234567";
    copy.filter_mask = 3;
    copy.timer = timer;
    PcMemoryLock lock(memory_fd);
    lay_copy(memory, copy);
}

int receive_activation(int fd, ActivateMsg* msg, int* terminal) {
    return static_cast<int>(receive_with_fd(fd, msg, sizeof *msg, terminal));
}

void serve(int fd, const char* log, bool hold) {
    static ActivateMsg msg;
    for (;;) {
        int terminal = -1;
        int n = receive_activation(fd, &msg, &terminal);
        if (n <= 0 || msg.header.type != SessionMsg::activate) {
            log_line(log, n <= 0 ? "eof" : "end");
            return;
        }
        char line[160];
        std::snprintf(line, sizeof line, "activation key=%04x action=%d time_action=%d time_index=%d cursor=%d,%d size=%dx%d",
                      msg.event.key.word(), msg.event.key.action, msg.event.time_action, msg.event.time_index,
                      msg.cursor_x, msg.cursor_y, msg.columns, msg.rows);
        log_line(log, std::string(line) + " pending=" + hex(msg.pending, msg.pending_length));
        std::string text;
        for (int x = 0; x < 80; ++x) text += static_cast<char>(msg.cells[2 * x]);
        log_line(log, "row1=" + text.substr(0, text.find_last_not_of(' ') + 1));
        // Run only once the host says so. Asked as a copy built before BeginMsg named its process
        // would ask: the host runs it all the same (and tells it of no new size).
        BeginMsg begin;
        begin.serial = msg.serial;
        constexpr std::size_t short_begin = offsetof(BeginMsg, pid);
        ProceedMsg answer;
        if (::send(fd, &begin, short_begin, MSG_NOSIGNAL) != static_cast<ssize_t>(short_begin) ||
            ::recv(fd, &answer, sizeof answer, 0) != static_cast<ssize_t>(sizeof answer) ||
            answer.header.type != SessionMsg::proceed) {
            log_line(log, "eof");
            return;
        }
        if (!answer.go) {
            if (terminal >= 0) ::close(terminal);
            log_line(log, "dropped");
            continue;
        }
        DoneMsg done;
        if (hold && msg.event.key.word() != 0) {
            // The screen the host chose for the drawing first, as a copy does.
            (void)!::write(terminal, msg.prelude, std::min<std::size_t>(msg.prelude_length, sizeof msg.prelude));
            const char popup[] = "\x1b[?25l\x1b[1;1H\x1b[44;37m<<POPUP>>\x1b[K";
            (void)!::write(terminal, popup, sizeof popup - 1);
            done.drew = 1;
            std::string keys;
            for (;;) {
                pollfd p[2] = {{terminal, POLLIN, 0}, {fd, POLLIN, 0}};
                if (::poll(p, 2, -1) < 0) continue;
                if (p[1].revents) break;  // EndMsg or the host gone
                char c;
                if (::read(terminal, &c, 1) != 1) break;
                if (c == 'q') break;
                keys += c;
            }
            log_line(log, "keys=" + hex(reinterpret_cast<const std::uint8_t*>(keys.data()), keys.size()));
        }
        if (terminal >= 0) ::close(terminal);
        if (!send_msg(fd, done)) return;
        log_line(log, "done");
    }
}

int copy(const char* log, const char* mode) {
    int fd = connect_session();
    if (fd < 0) {
        std::printf("no session\n");
        return 1;
    }
    AllocatedMsg reply;
    if (!send_msg(fd, AllocateMsg{}) || ::recv(fd, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply) ||
        reply.result != 0) {
        std::printf("allocation refused\n");
        return 1;
    }
    std::string path = std::string(std::getenv(session_env_name)) + "/" + session_memory_name;
    int memory_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    void* map = memory_fd < 0 ? MAP_FAILED
                              : ::mmap(nullptr, pc_memory_size, PROT_READ | PROT_WRITE, MAP_SHARED, memory_fd, 0);
    if (map == MAP_FAILED) {
        std::printf("no memory\n");
        return 1;
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        install(static_cast<std::uint8_t*>(map), memory_fd, reply.segment, reply.psp, std::strcmp(mode, "keyboard") != 0);
        log_line(log, "installed psp=" + std::to_string(reply.psp) + " pid=" + std::to_string(::getpid()));
        serve(fd, log, std::strcmp(mode, "hold") == 0);
        ::_exit(0);
    }
    std::printf("copy psp=%u\n", reply.psp);
    return 0;
}

std::string install_fault;
std::string started_session;

// The real start, then the fault in the new host, before the installation asks it for memory.
int start_and_fail(std::string* error) {
    if (int result = start_session_host(error); result != 0) return result;
    started_session = std::getenv(session_env_name);
    if (install_fault == "dies") {
        pid_t host = std::atoi(started_session.c_str() + started_session.rfind("/s") + 2);
        ::kill(host, SIGKILL);
    } else {
        // Connections that hold every segment until the host ends.
        for (;;) {
            int fd = connect_session();
            AllocatedMsg reply;
            if (fd < 0 || !send_msg(fd, AllocateMsg{}) ||
                ::recv(fd, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply) || reply.result != 0)
                break;
        }
    }
    return 0;
}

void no_handler(IV_EVENT*) {}

int install_failing(const char* fault) {
    install_fault = fault;
    SessionHostHooks hooks;
    hooks.start_session_host = start_and_fail;
    hooks.become_session_guardian = become_session_guardian;
    hooks.stop_session_host = stop_session_host;
    static PosixResidentServices services(hooks);
    install_resident_services(&services);
    static char stack[512];
    IV_KEY keys[1] = {{0, 0x78, 1}};
    IV_TIME times[1] = {{1, 2}};
    b_ivmask = 63;
    int result = ivinstal(no_handler, "Testkopia 1234567", stack, sizeof stack, keys, 1, times, 1, 1);
    std::printf("ivinstal %d session=%s\n", result, started_session.c_str());
    std::fflush(stdout);
    if (result == 0) services.keep(0, 0, no_handler);
    return result;
}

int release(const char* psp) {
    int fd = connect_session();
    if (fd < 0) {
        std::printf("no session\n");
        return 1;
    }
    ReleaseMsg msg;
    msg.psp = static_cast<std::uint16_t>(std::atoi(psp));
    ReleasedMsg reply;
    if (!send_msg(fd, msg) || ::recv(fd, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply)) return 1;
    std::printf("released %u\n", reply.result);
    return reply.result;
}

void make_raw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
}

void write_all(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(1, s.data() + done, s.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (errno != EINTR) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "start") {
        std::string error;
        if (start_session_host(&error) != 0) {
            std::fprintf(stderr, "no session: %s\n", error.c_str());
            return 1;
        }
        std::printf("driver started\n");
        std::fflush(stdout);
        int fd = connect_session();
        if (fd < 0 || !send_msg(fd, StartShellMsg{})) std::fprintf(stderr, "no shell\n");
        become_session_guardian();
    }
    if (mode == "copy" && argc == 4) return copy(argv[2], argv[3]);
    if (mode == "release" && argc == 3) return release(argv[2]);
    if (mode == "install" && argc == 3) return install_failing(argv[2]);
    if (mode == "bytes") {
        make_raw(1);
        std::string s = "<<BYTES>>";
        for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
        write_all(s + "<<END>>");
        return 0;
    }
    if (mode == "lines" && argc == 3) {
        long n = std::atol(argv[2]);
        std::string chunk;
        for (long i = 1; n == 0 || i <= n; ++i) {
            chunk += "L" + std::to_string(i) + "\n";
            if (chunk.size() > 512) {
                write_all(chunk);
                chunk.clear();
            }
        }
        write_all(chunk);
        return 0;
    }
    std::fprintf(stderr, "usage: session_driver start | copy LOG quick|hold | release PSP | install dies|refuses | bytes | lines N\n");
    return 2;
}
