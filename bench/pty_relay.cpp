// A plain relay beside relay_bench's session host: a shell on a pty of its own, its output passed
// to this program's terminal and the terminal's bytes to the shell, and nothing else (no screen
// model, no loop). One thread reads the pty and another writes the terminal, so that the two
// hops run side by side, as in the host. What a second pty costs a relay that does no more.
//
//   pty_relay [command [argument...]]     ($SHELL, or /bin/sh, without one)
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

bool put(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    winsize size{25, 80, 0, 0};
    ::ioctl(STDIN_FILENO, TIOCGWINSZ, &size);
    int master = -1;
    pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) return 1;
    if (child == 0) {
        const char* shell = std::getenv("SHELL");
        if (argc > 1) ::execvp(argv[1], argv + 1);
        else ::execl(shell && *shell ? shell : "/bin/sh", shell && *shell ? shell : "/bin/sh", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    termios saved{}, raw{};
    bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    raw = saved;
    ::cfmakeraw(&raw);
    if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);

    std::mutex mutex;
    std::condition_variable ready;
    std::string queue;
    bool ended = false;
    std::thread reader([&] {
        static char buf[64 * 1024];
        for (;;) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(mutex);
            if (n <= 0) {
                ended = true;  // EIO: the shell and all it started are gone
            } else {
                queue.append(buf, static_cast<std::size_t>(n));
            }
            ready.notify_one();
            if (n <= 0) return;
        }
    });
    reader.detach();
    // The terminal's bytes go to the shell from a thread that is never waited for.
    std::thread([master] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !put(master, buf, static_cast<std::size_t>(n))) return;
        }
    }).detach();
    std::string out;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] { return !queue.empty() || ended; });
            if (queue.empty()) break;
            out.swap(queue);
        }
        if (!put(STDOUT_FILENO, out.data(), out.size())) break;
        out.clear();
    }
    if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    ::_exit(0);
}
