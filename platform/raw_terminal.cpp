// The raw-mode guard and its signal handlers.
#include "raw_terminal.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {

constexpr int end_signals[] = {SIGTERM, SIGHUP, SIGINT};
constexpr int crash_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};
constexpr int watched_signals = 3 + 4 + 1;  // with SIGWINCH

// What the handlers need, kept where a signal handler may read it.
RawTerminal* active = nullptr;
volatile std::sig_atomic_t saved_fd = -1;
termios saved_mode{};
volatile std::sig_atomic_t ends = 0;
volatile std::sig_atomic_t ends_before_guard = 0;
volatile std::sig_atomic_t resized = 0;

struct OldAction {
    int signal;
    struct sigaction action;
};
OldAction old_actions[watched_signals];
int old_count = 0;

void give_back_mode() {
    if (saved_fd >= 0) tcsetattr(saved_fd, TCSANOW, &saved_mode);
}

void die_by(int signal) {
    give_back_mode();
    std::signal(signal, SIG_DFL);
    raise(signal);
}

void on_end_signal(int signal) {
    if (ends < 1000) ends = ends + 1;
    if (ends - ends_before_guard >= 3) die_by(signal);
}

void on_crash(int signal) { die_by(signal); }

void on_resize(int) { resized = 1; }

void install(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    OldAction& old = old_actions[old_count++];
    old.signal = signal;
    sigaction(signal, &action, &old.action);
}

void install_handlers() {
    old_count = 0;
    ends_before_guard = ends;
    // SA_RESTART: a read or write of the logic's own is not to fail with EINTR for a Ctrl+C.
    for (int s : end_signals) install(s, on_end_signal, SA_RESTART);
    for (int s : crash_signals) install(s, on_crash, SA_RESETHAND | SA_NODEFER);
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
    mode.c_cc[VSUSP] = _POSIX_VDISABLE;
    // Reads come only after poll() said so; VMIN 0 keeps even a racing read from blocking.
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    return mode;
}

}  // namespace

RawTerminal::RawTerminal(int fd, bool take_mode) : fd_(fd) {
    if (active) active->restore();
    is_terminal_ = take_mode && isatty(fd) && tcgetattr(fd, &saved_) == 0;
    if (is_terminal_) {
        raw_ = make_raw(saved_);
        saved_mode = saved_;
        saved_fd = fd;
    } else {
        saved_fd = -1;
    }
    active = this;
    install_handlers();
    static bool registered = false;
    if (!registered) registered = std::atexit(at_exit) == 0;
    if (is_terminal_) set_mode(fd_, raw_);
}

RawTerminal::~RawTerminal() { restore(); }

void RawTerminal::suspend() {
    if (is_terminal_ && !restored_) set_mode(fd_, saved_);
}

void RawTerminal::resume() {
    if (is_terminal_ && !restored_) set_mode(fd_, raw_);
}

void RawTerminal::set_leaving(void (*leaving)(void*), void* context) {
    leaving_ = leaving;
    leaving_context_ = context;
}

void RawTerminal::restore() {
    if (restored_) return;
    restored_ = true;
    if (leaving_) leaving_(leaving_context_);
    if (is_terminal_) set_mode(fd_, saved_);
    if (active == this) {
        remove_handlers();
        saved_fd = -1;
        active = nullptr;
    }
}

int end_requests() { return ends; }

bool take_resize() {
    if (!resized) return false;
    resized = 0;
    return true;
}
