// The raw-mode guard and its signal handlers.
#include "platform/raw_terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {

// Requests to end that the program answers as it answers ESC.
constexpr int end_signals[] = {SIGTERM, SIGHUP, SIGINT};
// Signals whose default action ends the process and that only ever come from outside: they
// end the program in order too, and then act as they would have.
constexpr int other_ending_signals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,  SIGPIPE, SIGXCPU,
                                        SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSTKFLT};
// Signals of a fault in the program itself, unless kill sent them.
constexpr int fault_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// What the handlers need, kept where a signal handler may read it.
RawTerminal* active = nullptr;
volatile std::sig_atomic_t saved_fd = -1;
volatile std::sig_atomic_t output_fd = -1;
// 1 while raw mode is in force (not while a command has the terminal, nor after the end).
volatile std::sig_atomic_t raw_in_force = 0;
termios saved_mode{};
termios raw_mode{};
volatile std::sig_atomic_t ends = 0;
volatile std::sig_atomic_t ending_signal = 0;
volatile std::sig_atomic_t resized = 0;
volatile std::sig_atomic_t continued = 0;
// A pipe that every handler which leaves news behind writes a byte to, so that a wait that began
// after the loop last looked at the news ends at once (the loop watches the read end).
volatile std::sig_atomic_t wake_read = -1;
volatile std::sig_atomic_t wake_write = -1;

struct OldAction {
    int signal;
    struct sigaction action;
};
OldAction old_actions[NSIG];
int old_count = 0;

// The saved mode back and the cursor below the 25 rows of the screen, so the shell's words
// come after what the program left there. Async-signal-safe.
void leave_terminal() {
    if (!raw_in_force || saved_fd < 0) return;
    tcsetattr(saved_fd, TCSANOW, &saved_mode);
    if (output_fd >= 0) {
        static const char below[] = "\x1b[0m\x1b[25;1H\r\n";
        ssize_t ignored = write(output_fd, below, sizeof below - 1);
        (void)ignored;
    }
}

// Async-signal-safe; a full pipe already wakes whoever waits.
void wake_the_wait() {
    if (wake_write < 0) return;
    int saved_errno = errno;
    static const char byte = 0;
    ssize_t ignored = write(wake_write, &byte, 1);
    (void)ignored;
    errno = saved_errno;
}

void open_wake_pipe() {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
    wake_read = ends[0];
    wake_write = ends[1];
}

void close_wake_pipe() {
    int read_end = wake_read, write_end = wake_write;
    wake_write = -1;
    wake_read = -1;
    if (write_end >= 0) close(write_end);
    if (read_end >= 0) close(read_end);
}

void die_by(int signal) {
    leave_terminal();
    raw_in_force = 0;
    std::signal(signal, SIG_DFL);
    raise(signal);
}

void on_end_request(int signal) {
    if (ends < 1000) ends = ends + 1;
    bool plain = signal == SIGTERM || signal == SIGHUP || signal == SIGINT;
    if (!plain && ending_signal == 0) ending_signal = signal;
    wake_the_wait();
}

void on_end_signal(int signal, siginfo_t*, void*) { on_end_request(signal); }

// Sent by kill, a fault signal says nothing about the program's state: it ends in order.
void on_fault(int signal, siginfo_t* info, void*) {
    if (info && (info->si_code == SI_USER || info->si_code == SI_QUEUE))
        on_end_request(signal);
    else
        die_by(signal);
}

void install(int signal, void (*handler)(int, siginfo_t*, void*), int flags) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags | SA_SIGINFO;
    OldAction& old = old_actions[old_count++];
    old.signal = signal;
    sigaction(signal, &action, &old.action);
}

void on_stop(int, siginfo_t*, void*);

void install_stop_handler() {
    struct sigaction action {};
    action.sa_sigaction = on_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGTSTP, &action, nullptr);
}

// Raw mode again, if the program had it and is in the terminal's foreground (in the
// background a change of mode would only stop it again); the console then draws anew.
void take_terminal_again() {
    pid_t foreground = tcgetpgrp(saved_fd);
    if (raw_in_force && saved_fd >= 0 && (foreground < 0 || foreground == getpgrp()))
        tcsetattr(saved_fd, TCSANOW, &raw_mode);
    continued = 1;
    wake_the_wait();
}

// Stops as the default action would, with the terminal given back first. Continued (or not
// stopped at all: the kernel drops a stop for a process group that no shell watches), the
// terminal is taken again and the handler put back.
void on_stop(int, siginfo_t*, void*) {
    int saved_errno = errno;
    leave_terminal();
    std::signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    install_stop_handler();
    take_terminal_again();
    errno = saved_errno;
}

void on_continue(int, siginfo_t*, void*) {
    int saved_errno = errno;
    take_terminal_again();
    errno = saved_errno;
}

void on_resize(int, siginfo_t*, void*) {
    resized = 1;
    wake_the_wait();
}

// A signal the process was started with ignored (as nohup and many launchers leave SIGPIPE)
// stays ignored.
bool ignored(int signal) {
    struct sigaction now {};
    return sigaction(signal, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
}

void install_handlers(bool stops) {
    old_count = 0;
    // SA_RESTART: a read or write of the logic's own is not to fail with EINTR for a Ctrl+C.
    for (int s : end_signals) install(s, on_end_signal, SA_RESTART);
    for (int s : other_ending_signals)
        if (!ignored(s)) install(s, on_end_signal, SA_RESTART);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        if (!ignored(s)) install(s, on_end_signal, SA_RESTART);
    for (int s : fault_signals) install(s, on_fault, SA_RESTART | SA_NODEFER);
    if (stops) {
        install(SIGTSTP, on_stop, SA_RESTART);
        install(SIGCONT, on_continue, SA_RESTART);
    }
    install(SIGWINCH, on_resize, SA_RESTART);
}

void remove_handlers() {
    for (int i = 0; i < old_count; ++i) sigaction(old_actions[i].signal, &old_actions[i].action, nullptr);
    old_count = 0;
}

void at_exit() {
    if (active) active->restore();
}

bool set_mode(int fd, const termios& mode) {
    for (;;) {
        if (tcsetattr(fd, TCSADRAIN, &mode) == 0) return true;
        if (errno != EINTR) return false;
    }
}

termios make_raw(termios mode) {
    cfmakeraw(&mode);
    mode.c_lflag |= ISIG | NOFLSH;
    mode.c_cc[VQUIT] = _POSIX_VDISABLE;
    // Ctrl+Z stops the program as a job, as in any program on the terminal (see on_stop).
    mode.c_cc[VSUSP] = 0x1A;
    // Reads come only after poll() said so; VMIN 0 keeps even a racing read from blocking.
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    return mode;
}

}  // namespace

RawTerminal::RawTerminal(int fd, bool take_mode, int out_fd) : fd_(fd) {
    if (active) active->restore();
    is_terminal_ = take_mode && isatty(fd) && tcgetattr(fd, &saved_) == 0;
    raw_in_force = 0;
    if (is_terminal_) {
        raw_ = make_raw(saved_);
        saved_mode = saved_;
        raw_mode = raw_;
        saved_fd = fd;
        output_fd = out_fd;
    } else {
        saved_fd = -1;
        output_fd = -1;
    }
    active = this;
    open_wake_pipe();
    install_handlers(take_mode);
    static bool registered = false;
    if (!registered) registered = std::atexit(at_exit) == 0;
    if (is_terminal_) {
        set_mode(fd_, raw_);
        raw_in_force = 1;
    }
}

RawTerminal::~RawTerminal() { restore(); }

void RawTerminal::suspend() {
    if (!is_terminal_ || restored_) return;
    raw_in_force = 0;
    set_mode(fd_, saved_);
}

void RawTerminal::resume() {
    if (!is_terminal_ || restored_) return;
    set_mode(fd_, raw_);
    raw_in_force = 1;
}

void RawTerminal::set_leaving(void (*leaving)(void*), void* context) {
    leaving_ = leaving;
    leaving_context_ = context;
}

void RawTerminal::restore() {
    if (restored_) return;
    restored_ = true;
    if (leaving_) leaving_(leaving_context_);
    raw_in_force = 0;
    if (is_terminal_) set_mode(fd_, saved_);
    if (active == this) {
        remove_handlers();
        close_wake_pipe();
        saved_fd = -1;
        output_fd = -1;
        active = nullptr;
    }
}

int end_requests() { return ends; }

void repeat_ending_signal() {
    int signal = ending_signal;
    if (signal == 0) return;
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
}

int signal_wake_fd() { return wake_read; }

bool resize_waiting() { return resized != 0; }

bool take_resize() {
    if (!resized) return false;
    resized = 0;
    return true;
}

bool continued_pending() { return continued != 0; }

bool take_continued() {
    if (!continued) return false;
    continued = 0;
    return true;
}
