/*
 * Writes whole buffers despite short writes and signals, and undoes the drawing modes and raw mode
 * at a normal end or a crash; clearing `drawing` keeps the closing sequences from being written
 * twice.
 */
#include "tools/doorsim/terminal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace door {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

RawTerminal raw_terminal;
bool drawing = false;

void leave_terminal() {
    if (drawing) {
        write_all(STDOUT_FILENO, "\x1b[0m\x1b[?25h\x1b[?7h\r\n");
        drawing = false;
    }
    raw_terminal.leave();
}

void on_crash(int sig) {
    leave_terminal();
    // With the default action back, the raised signal ends the process with the status of the
    // original crash.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace door
