// Raw mode for the user's terminal, and the signals and exits that must give the terminal back.
#pragma once

#include <termios.h>

// Puts a terminal in raw mode and gives the saved mode back on every way out:
// - destruction and exit(): the leaving call (the console tidies the screen), then the mode.
// - SIGTERM, SIGHUP, SIGINT, and every other signal whose default action ends the process when
//   it comes from outside (SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGXFSZ, the
//   profiling timers, SIGIO, SIGPWR, the real-time signals, and a fault signal sent by kill):
//   counted as requests to end (end_requests), so that the program ends in order and closes its
//   serial line first. However many come, none ends the process by itself. For the signals
//   other than the first three the program then takes the signal's own default action
//   (repeat_ending_signal), so whoever sent it sees it did its work.
// - a fault of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, abort()):
//   the mode back at once and the cursor below the screen, then the default action; nothing
//   else is safe from there.
// - SIGTSTP: the mode back, the cursor below the screen, and the process stops; on SIGCONT raw
//   mode comes back and the console draws its screen again (take_continued).
//
// Raw mode is cfmakeraw's, output post-processing off (the console sends CR LF itself), except
// that ISIG stays on with Ctrl+C as the interrupt key and Ctrl+Z as the suspend key, so Ctrl+C
// takes the SIGINT road and Ctrl+Z the SIGTSTP one; Ctrl+\ is a plain key. One guard is active at
// a time.
class RawTerminal {
public:
    // fd is the terminal to put in raw mode; output_fd, where the cursor is moved below the
    // screen on the signal roads (-1: nowhere). With take_mode false the terminal's mode is left
    // as it is (a terminal lent by its owner, who has set it already, and who answers stops and
    // continues itself); the other signals are still watched.
    explicit RawTerminal(int fd, bool take_mode = true, int output_fd = -1);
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

// How many requests to end (the signals above) have come in the life of the process.
int end_requests();
// When a signal other than SIGTERM, SIGHUP and SIGINT asked the program to end: that signal's
// default action, now (the process ends, or dumps core, as that signal does). Else nothing.
// For after the terminal has been given back.
void repeat_ending_signal();
// Readable (a byte for each) once a signal above has left news for the loop (an end request,
// a resize, a continue), so that a wait begun after the loop last looked ends at once; -1
// without an active guard. Read it empty without blocking; it lives as long as the guard, and
// whoever watches it stops before the guard is restored.
int signal_wake_fd();
// True once for every run of SIGWINCH signals since the last call: the window changed size.
bool take_resize();
// The same, without taking it: a resize is news for a loop that waits.
bool resize_waiting();
// True once after the process was continued (SIGCONT): the screen must be drawn again.
bool take_continued();
// The same, without taking it: a continue waits to be answered.
bool continued_pending();
