// The floor of peer_bench: a program that answers the benchmark's bytes as tamburo2 does, with the
// same bytes out, and does nothing else. One poll(), one read, then its writes.
//
//   bare_relay       the answer each road is timed on, one write per byte (as tio and picocom)
//   bare_relay -2    that answer, then the echo on the other side, two writes (as tamburo2,
//                    which shows a key on the monitor and a door byte on the door's display too)
//
// The line is the device in TAMBURO_COM1; the terminal is standard input and output.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using namespace std::string_view_literals;

void put(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) std::exit(1);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void make_raw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

int main(int argc, char** argv) {
    const bool echo = argc > 1 && std::strcmp(argv[1], "-2") == 0;
    const char* device = std::getenv("TAMBURO_COM1");
    const int line = device ? ::open(device, O_RDWR | O_NOCTTY) : -1;
    if (line < 0) {
        std::fprintf(stderr, "bare_relay: no line in TAMBURO_COM1\n");
        return 1;
    }
    make_raw(line);
    make_raw(0);
    put(1, "bare relay v\xc3\xa4ntar..\r\n"sv);
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {line, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        char bytes[512];
        if (fds[1].revents & (POLLERR | POLLHUP) || fds[0].revents & (POLLERR | POLLHUP)) return 0;
        if (fds[1].revents & POLLIN) {
            ssize_t n = ::read(line, bytes, sizeof bytes);
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] == '1') {  // the keypad's h: row 2 of the monitor, then the display
                    put(1, "\x1b[2;1Hh"sv);
                    if (echo) put(line, "\x1bY\" H"sv);
                } else if (bytes[i] == '\r') {  // the erase key
                    put(line, "\x1bY\"!\x1bK"sv);
                    if (echo) put(1, "\x1b[2;1H "sv);
                }
            }
        }
        if (fds[0].revents & POLLIN) {
            ssize_t n = ::read(0, bytes, 32);
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] == 'a') {  // a reply key: the display's row 1, then the monitor's
                    put(line, "\x1bY  A"sv);
                    if (echo) put(1, "\x1b[1;1Ha"sv);
                } else if (bytes[i] == 0x7f) {  // Backspace
                    put(line, "\x1bY  \x1bK"sv);
                    if (echo) put(1, "\x1b[1;1H "sv);
                } else if (bytes[i] == 0x1b) {
                    return 0;
                }
            }
        }
    }
}
