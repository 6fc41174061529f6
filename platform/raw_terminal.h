// Raw mode for the user's terminal, and the signals and exits that must give the terminal back.
#pragma once

#include <termios.h>

// Puts a terminal in raw mode and gives the saved mode back on every way out: destruction,
// exit(), SIGTERM/SIGHUP/SIGINT (after the program has ended in order), and the crash signals
// SIGSEGV, SIGABRT, SIGBUS and SIGFPE (mode back at once, then the default action).
//
// SIGTERM, SIGHUP and SIGINT do not end the program here: they are counted (end_requests), so
// that the program can close its serial line first. A third one, when the first two did not end
// it, gives up waiting and ends the program with the default action.
//
// Raw mode is cfmakeraw's, output post-processing off (the console sends CR LF itself), except
// that ISIG stays on with Ctrl+C as the interrupt key, so Ctrl+C takes the SIGINT road; Ctrl+\ and
// Ctrl+Z are plain keys. One guard is active at a time.
class RawTerminal {
public:
    // With take_mode false the terminal's mode is left as it is (a terminal lent by its owner,
    // who has set it already); the signals are still watched.
    explicit RawTerminal(int fd, bool take_mode = true);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // False when fd is no terminal: nothing is changed then, the signals are still watched.
    bool is_terminal() const { return is_terminal_; }

    // The saved mode back while a command runs, then raw mode again.
    void suspend();
    void resume();

    // Called once at the end, just before the saved mode comes back (destruction, exit()), to
    // leave the screen tidy; not on the signal roads, where only async-signal-safe calls may run.
    void set_leaving(void (*leaving)(void*), void* context);

    // The end: the leaving call, the saved mode, the old signal handlers back. Idempotent.
    void restore();

private:
    int fd_;
    bool is_terminal_ = false;
    bool restored_ = false;
    termios saved_{};
    termios raw_{};
    void (*leaving_)(void*) = nullptr;
    void* leaving_context_ = nullptr;
};

// How many SIGTERM, SIGHUP and SIGINT have come in the life of the process.
int end_requests();
// True once for every run of SIGWINCH signals since the last call: the window changed size.
bool take_resize();
