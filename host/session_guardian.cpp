// The session's guardian: what the run that started a session host becomes once it has nothing
// else to do. It waits for the host (its child), passes SIGTERM and SIGHUP on to it, and once
// the host has ended, in order or killed, puts the terminal back as it was before the session
// and removes the session's directory. It is a program of its own with nothing but the C
// library, so that the session's longest waiter holds little memory.
//
//   tambres2-guardian host-pid terminal-fd session-dir saved-mode own-user-dir
//
// The saved mode is the terminal's termios before the session, its bytes in hexadecimal; the
// last is the directory around the session's that the session made its own, or empty.
#include <stdlib.h>
#include <termios.h>

#include "host/terminal_back.h"

namespace {

pid_t host = -1;

void forward_signal(int sig) {
    if (host > 0) ::kill(host, sig);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool from_hex(const char* text, void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < size; ++i) {
        int high = hex_digit(text[2 * i]);
        int low = high < 0 ? -1 : hex_digit(text[2 * i + 1]);
        if (low < 0) return false;
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return text[2 * size] == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    termios saved{};
    if (argc != 6 || !from_hex(argv[4], &saved, sizeof saved)) {
        static const char usage[] = "tambres2-guardian: started by tambres2 only\n";
        (void)!::write(2, usage, sizeof usage - 1);
        return 2;
    }
    host = static_cast<pid_t>(::atoi(argv[1]));
    int terminal = ::atoi(argv[2]);
    guard_signals(forward_signal);
    int status = wait_for_host(host);
    put_terminal_back(terminal, saved, argv[3], argv[5], WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return 0;
}
