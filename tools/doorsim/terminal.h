// The terminal doorsim draws on: raw while it runs, put back on every way out a process can catch.
#pragma once

#include <termios.h>

#include <string_view>

namespace door {

bool write_all(int fd, std::string_view data);

// The terminal the picture is drawn on, raw while doorsim runs and restored on every way out
// that a process can catch.
class RawTerminal {
public:
    bool enter(int fd) {
        if (tcgetattr(fd, &saved_) != 0) return false;
        termios raw = saved_;
        cfmakeraw(&raw);
        raw.c_oflag |= OPOST | ONLCR;  // the trace and messages still get their CR
        if (tcsetattr(fd, TCSAFLUSH, &raw) != 0) return false;
        fd_ = fd;
        return true;
    }
    void leave() {
        if (fd_ >= 0) tcsetattr(fd_, TCSAFLUSH, &saved_);
        fd_ = -1;
    }
    ~RawTerminal() { leave(); }

private:
    int fd_ = -1;
    termios saved_{};
};

extern RawTerminal raw_terminal;
extern bool drawing;  // the picture is on the terminal

// Puts the terminal back as it was; safe to call more than once.
void leave_terminal();
// A crash's handler: the terminal back, then the signal's own end.
void on_crash(int sig);

}  // namespace door
