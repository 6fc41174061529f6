// The session host's loop: passthrough both ways with the screen model beside it, the keyboard
// hooks, the timer, the copies' registrations and their activations.
#include "host/session_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <system_error>
#include <utility>
#include <map>
#include <memory>
#include <vector>

#include "host/copies.h"
#include "host/hook_chain.h"
#include "host/key_splitter.h"
#include "host/output_reader.h"
#include "host/screen/model.h"
#include "pc/memory.h"
#include "session/fd_passing.h"
#include "session/protocol.h"

namespace {

constexpr std::size_t relay_chunk = 64 * 1024;
constexpr std::size_t relay_backlog_max = 256 * 1024;
// A terminal read is at most this, so that what follows a hot key in one read (plus a held
// sequence) always fits the activation's pending bytes.
constexpr std::size_t input_chunk = activation_pending_max - KeySplitter::sequence_max;
constexpr std::size_t program_backlog_max = 256 * 1024;
constexpr std::uint16_t first_copy_segment = 0x1000;
constexpr std::uint16_t last_copy_segment = 0x9000;
// How long a copy that has its segment is watched at tick rate for its hooks to appear.
constexpr std::int64_t install_watch_ms = 10000;
constexpr std::int64_t end_wait_ms = 2000;

std::int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t ms_since_midnight() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t seconds = ts.tv_sec;
    tm local{};
    localtime_r(&seconds, &local);
    return (static_cast<std::int64_t>(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec) * 1000 +
           ts.tv_nsec / 1000000;
}

void write_all_blocking(int fd, const char* data, std::size_t length, int timeout_ms) {
    std::int64_t deadline = monotonic_ms() + timeout_ms;
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            std::int64_t left = deadline - monotonic_ms();
            if (left <= 0) return;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left));
            continue;
        }
        return;  // the terminal is gone: nothing more to give it
    }
}

template <class T>
bool send_msg(int socket, const T& msg) {
    ssize_t n;
    do n = ::send(socket, &msg, sizeof msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof msg);
}

class Session {
public:
    explicit Session(SessionSetup& s);
    ~Session();
    // Takes every descriptor and thread the loop depends on; false, with the reason, when the
    // session cannot have them all (nothing is relayed then).
    bool start(std::string* why);
    int run();

private:
    // draining: the terminal takes what was for it before the copy is called; starting: the
    // activation is sent, its BeginMsg not yet come; active: the copy runs it.
    enum class Phase { relay, draining, starting, active };

    void poll_once();
    int timeout_ms(std::int64_t now);
    void on_signals();
    void on_accept();
    void on_copy(int fd);
    void on_master();
    void on_terminal();
    void flush_terminal();
    void flush_program();
    void drain_then_activate();

    void take_input(const std::uint8_t* data, std::size_t n, bool at_end);
    void tick();
    void begin_activation(const DueActivation& due);
    void send_activation();
    void finish_activation(bool drew);
    void give_up_activation();
    void answer_begin(int fd, const BeginMsg& msg);
    void give_modes_back();
    void abort_pending_key();

    void allocate(Copy& copy);
    void release(Copy& requester, std::uint16_t psp);
    void copy_gone(int fd);
    void start_shell();
    void resize();

    void request_end();
    int final_end();

    // Bytes pass both ways: no activation under way and no end requested.
    bool relay_open() const { return phase_ == Phase::relay && !ending_; }
    // The terminal's bytes are taken in: the relay is open and no taken key waits for its activation.
    bool taking_input() const { return relay_open() && !key_.pending; }
    bool replay_takeable() const {
        return !replay_.empty() && taking_input() && to_program_.size() - to_program_done_ < program_backlog_max;
    }

    SessionSetup& s_;
    PcMemory pc_;
    HostScreen screen_;
    std::unique_ptr<OutputReader> reader_;
    KeySplitter splitter_;
    CopyAlive alive_;
    termios raw_{};
    int signal_fd_ = -1;
    sigset_t old_mask_{};
    // Held free for the moment the descriptors run out: a connection that then cannot be taken
    // is taken with it and closed, instead of waiting in the backlog for ever.
    int spare_fd_ = -1;

    pid_t shell_ = -1;
    bool shell_started_ = false;
    bool master_open_ = true;
    CopyRegistry copies_;

    std::string output_;  // what the reader gathered, taken at once
    std::string to_terminal_;
    std::size_t to_terminal_done_ = 0;
    std::string to_program_;
    std::size_t to_program_done_ = 0;
    // Terminal bytes a copy read during its activation and gave back: taken in, a read's worth
    // at a time, before the terminal is read again.
    std::string replay_;
    std::string held_;  // a key cut off by the end of a read
    std::int64_t held_since_ = 0;

    bool own_screen_ = false;  // the running activation draws on the terminal's alternate screen
    // A key a hook took: the key as the terminal sent it and what followed it.
    struct HeldKey {
        bool pending = false;  // a hook took a key; its activation has not run yet
        TakenKey taken{};
        std::string bytes;
        std::string after;  // what followed the taken key: the activation's pending bytes
    };
    HeldKey key_;  // from the take until its activation is sent

    Phase phase_ = Phase::relay;
    DueActivation due_{};
    int active_fd_ = -1;
    pid_t active_pid_ = -1;          // while active: the process that runs the activation
    std::uint32_t serial_ = 0;       // of the activation sent last
    std::int64_t begin_deadline_ = 0;  // while starting: when it is given up
    // The hot key sent with the activation, until the copy begins it: the program's again when
    // the activation is given up.
    HeldKey sent_key_;

    bool ending_ = false;
    bool plain_asked_ = false;  // the plain modes are on their way to the terminal for this activation
    std::int64_t end_deadline_ = 0;
    bool terminal_gone_ = false;
};

Session::Session(SessionSetup& s)
    : s_(s), pc_(s.memory->memory()), screen_(24, 80), alive_([this](std::uint16_t psp) { return copies_.alive(psp); }) {
    // The model is as large as the program's screen: the terminal's size, or where it reports
    // none, the stand-in the pty was given.
    winsize ws{};
    bool sized = ::ioctl(s_.terminal_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0;
    if (!sized) sized = ::ioctl(s_.master_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0;
    if (sized) screen_.resize(ws.ws_row, ws.ws_col);
    raw_ = s_.saved;
    cfmakeraw(&raw_);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGCHLD, SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, &old_mask_);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL);
    reader_ = std::make_unique<OutputReader>(s_.master_fd);
}

Session::~Session() {
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (spare_fd_ >= 0) ::close(spare_fd_);
}

bool Session::start(std::string* why) {
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGCHLD, SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&mask, sig);
    signal_fd_ = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd_ < 0) {
        *why = std::string("signalfd: ") + std::strerror(errno);
        return false;
    }
    int flags = ::fcntl(s_.master_fd, F_GETFL);
    if (flags < 0 || ::fcntl(s_.master_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        *why = std::string("the shell's pty: ") + std::strerror(errno);
        return false;
    }
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare_fd_ < 0) {
        *why = std::string("/dev/null: ") + std::strerror(errno);
        return false;
    }
    if (!reader_->start(why)) return false;
    // The installing run's registration and the request that starts the shell come next: a
    // session without room for them could only refuse its own first copy.
    int room[2] = {::dup(spare_fd_), -1};
    if (room[0] >= 0) room[1] = ::dup(spare_fd_);
    bool enough = room[1] >= 0;
    int error = errno;
    for (int fd : room)
        if (fd >= 0) ::close(fd);
    if (!enough) {
        *why = std::string("no descriptors left for a resident copy: ") + std::strerror(error);
        return false;
    }
    return true;
}

int Session::run() {
    ::tcsetattr(s_.terminal_fd, TCSANOW, &raw_);
    // Start from a blank screen with the cursor home, as the model does.
    to_terminal_ = "\x1b[0m\x1b[r\x1b[H\x1b[2J";
    flush_terminal();
    for (;;) {
        poll_once();
        if (ending_ && (phase_ != Phase::active || monotonic_ms() >= end_deadline_)) return final_end();
    }
}

int Session::timeout_ms(std::int64_t now) {
    std::int64_t wait = -1;
    auto at_most = [&wait](std::int64_t ms) {
        if (ms < 0) ms = 0;
        if (wait < 0 || ms < wait) wait = ms;
    };
    // A held key is settled only while input is taken in (not during an activation).
    if (!held_.empty() && taking_input())
        at_most(held_since_ + KeySplitter::hold_ms - now);
    if (ending_ && phase_ == Phase::active) at_most(end_deadline_ - now);
    if (phase_ == Phase::starting) at_most(begin_deadline_ - now);
    if (replay_takeable()) at_most(0);
    if (relay_open()) {
        std::int64_t day_ms = ms_since_midnight();
        std::int32_t tick_now = ticks_at(day_ms);
        bool watching = false;
        for (const auto& [fd, c] : copies_.by_fd)
            if (c.registered && !c.released && !c.hooked && now - c.allocated_ms < install_watch_ms) watching = true;
        if (watching) at_most(tick_start_ms(tick_now + 1) - day_ms);
        std::optional<std::int32_t> due = next_time_due(pc_, tick_now, alive_);
        // Past midnight the count starts again: look again then at the latest.
        if (due) at_most(std::min(tick_start_ms(*due), tick_start_ms(ticks_at(86400000))) - day_ms);
    }
    if (wait > 24 * 3600 * 1000) wait = 24 * 3600 * 1000;
    return static_cast<int>(wait);
}

void Session::poll_once() {
    std::vector<pollfd> fds;
    fds.push_back({signal_fd_, POLLIN, 0});
    fds.push_back({s_.listen_fd, POLLIN, 0});
    bool relaying = relay_open();
    short terminal_events = 0;
    if (taking_input() && replay_.empty() && to_program_.size() - to_program_done_ < program_backlog_max)
        terminal_events |= POLLIN;
    if (to_terminal_done_ < to_terminal_.size()) terminal_events |= POLLOUT;
    fds.push_back({terminal_gone_ ? -1 : s_.terminal_fd, terminal_events, 0});
    short master_events = 0;
    bool take_output = master_open_ && relaying && to_terminal_.size() - to_terminal_done_ < relay_backlog_max;
    reader_->allow(take_output);
    if (master_open_ && relaying && to_program_done_ < to_program_.size()) master_events |= POLLOUT;
    fds.push_back({master_open_ && master_events ? s_.master_fd : -1, master_events, 0});
    fds.push_back({take_output ? reader_->ready_fd() : -1, POLLIN, 0});
    std::size_t first_copy = fds.size();
    for (const auto& [fd, c] : copies_.by_fd) fds.push_back({fd, POLLIN, 0});

    bool lend = take_output && !terminal_gone_ && to_terminal_.empty();
    reader_->lend_terminal(lend ? s_.terminal_fd : -1);
    int n = ::poll(fds.data(), fds.size(), timeout_ms(monotonic_ms()));
    reader_->lend_terminal(-1);
    if (n < 0 && errno != EINTR) {
        std::perror("session host: poll");
        request_end();
        return;
    }
    if (n > 0) {
        if (fds[0].revents) on_signals();
        if (fds[1].revents & POLLIN) on_accept();
        if (fds[4].revents & POLLIN) on_master();
        if (fds[3].revents & POLLOUT) flush_program();
        if (fds[2].revents & POLLOUT) flush_terminal();
        if (fds[2].revents & POLLIN) {
            on_terminal();
        } else if (fds[2].revents & (POLLHUP | POLLERR)) {
            terminal_gone_ = true;  // hung up: the session ends
            request_end();
        }
        for (std::size_t i = first_copy; i < fds.size(); ++i)
            if (fds[i].revents) on_copy(fds[i].fd);
    }
    if (replay_takeable()) {
        std::size_t n = std::min(replay_.size(), input_chunk);
        std::string chunk = replay_.substr(0, n);
        replay_.erase(0, n);
        take_input(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size(), false);
        // More came back than one read's worth and a hook took a key in it: what followed the
        // key waits in line ahead of the rest, rather than reach the copy ahead of it.
        if (key_.pending && !replay_.empty()) {
            replay_.insert(0, key_.after);
            key_.after.clear();
        }
    } else if (!held_.empty() && replay_.empty() && monotonic_ms() - held_since_ >= KeySplitter::hold_ms && relaying &&
               !key_.pending) {
        take_input(nullptr, 0, true);
    }
    if (phase_ == Phase::starting && monotonic_ms() >= begin_deadline_) give_up_activation();
    flush_program();
    tick();
    if (phase_ == Phase::draining) drain_then_activate();
}

void Session::drain_then_activate() {
    // What the reader wrote to the terminal is in the model before the model is lent out; then the
    // terminal goes into the plain state a copy expects, once what the program wrote is out. A
    // report the terminal sent before it took this is the copy's keyboard's to drop.
    if (to_terminal_done_ != to_terminal_.size()) return;
    if (!plain_asked_) {
        on_master();
        if (to_terminal_done_ != to_terminal_.size()) return;
        plain_asked_ = true;
        to_terminal_ += screen_.plain_modes_sequence();
        // The copy draws on a plain terminal: characters overwrite, a line wraps, and a position
        // counts from the top of the whole screen, whatever the program had left on. Closing
        // paints the program's own modes back.
        to_terminal_ += "\x1b[4l\x1b[?6l\x1b[?69l\x1b[r\x1b[?7h";
        flush_terminal();
    }
    if (to_terminal_done_ == to_terminal_.size()) send_activation();
}

void Session::on_signals() {
    signalfd_siginfo info;
    while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (info.ssi_signo) {
        case SIGCHLD:
            for (;;) {
                int status = 0;
                pid_t pid = ::waitpid(-1, &status, WNOHANG);
                if (pid <= 0) break;
                if (pid == shell_) {
                    shell_ = -1;
                    request_end();
                }
            }
            break;
        case SIGWINCH: resize(); break;
        default: request_end(); break;
        }
    }
}

void Session::resize() {
    winsize ws{};
    if (::ioctl(s_.terminal_fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return;
    on_master();  // what the program wrote at the old size goes into the model at that size
    ::ioctl(s_.master_fd, TIOCSWINSZ, &ws);
    screen_.resize(ws.ws_row, ws.ws_col);
    // A copy that has the terminal draws for the new size too. The terminal tells only its
    // foreground group, which the copy is not in: it is told as the terminal would tell it.
    if (phase_ == Phase::active && active_pid_ > 0) ::kill(active_pid_, SIGWINCH);
}

void Session::on_master() {
    std::string& got = output_;
    got.clear();
    std::size_t shown = 0;
    if (!reader_->take(got, shown)) master_open_ = false;  // no slave left; the shell's end comes by SIGCHLD
    if (got.empty()) return;
    // To the terminal first: the model's feed then runs while the terminal takes the bytes.
    if (shown < got.size()) {
        to_terminal_.append(got, shown);
        flush_terminal();
    }
    screen_.feed(got.data(), got.size());
}

void Session::flush_terminal() {
    while (to_terminal_done_ < to_terminal_.size()) {
        ssize_t n = ::write(s_.terminal_fd, to_terminal_.data() + to_terminal_done_, to_terminal_.size() - to_terminal_done_);
        if (n > 0) {
            to_terminal_done_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // The terminal is gone (hung up): what was for it can go nowhere; the session ends.
        to_terminal_done_ = to_terminal_.size();
        terminal_gone_ = true;
        request_end();
    }
    if (to_terminal_done_ == to_terminal_.size()) {
        to_terminal_.clear();
        to_terminal_done_ = 0;
    } else if (to_terminal_done_ > relay_backlog_max) {
        to_terminal_.erase(0, to_terminal_done_);
        to_terminal_done_ = 0;
    }
}

void Session::flush_program() {
    if (!relay_open() || !master_open_) return;
    bool sent = false;
    while (to_program_done_ < to_program_.size()) {
        ssize_t n = ::write(s_.master_fd, to_program_.data() + to_program_done_, to_program_.size() - to_program_done_);
        if (n > 0) {
            to_program_done_ += static_cast<std::size_t>(n);
            sent = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EAGAIN: the program reads on; the rest waits for POLLOUT
    }
    // The keys first, the reader's wake after them: waking it costs this thread a few
    // microseconds, and the echo takes longer than that to come back.
    if (sent) reader_->expect_echo();
    if (to_program_done_ == to_program_.size()) {
        to_program_.clear();
        to_program_done_ = 0;
    } else if (to_program_done_ > program_backlog_max) {
        to_program_.erase(0, to_program_done_);
        to_program_done_ = 0;
    }
}

void Session::on_terminal() {
    std::uint8_t buf[input_chunk];
    ssize_t n;
    do n = ::read(s_.terminal_fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        take_input(buf, static_cast<std::size_t>(n), false);
        return;
    }
    if (n < 0 && errno == EAGAIN) return;
    terminal_gone_ = true;  // hung up: the session ends
    request_end();
}

void Session::take_input(const std::uint8_t* data, std::size_t length, bool at_end) {
    std::string joined;
    const std::uint8_t* p = data;
    std::size_t n = length;
    if (!held_.empty()) {
        joined = held_;
        joined.append(reinterpret_cast<const char*>(data), length);
        held_.clear();
        p = reinterpret_cast<const std::uint8_t*>(joined.data());
        n = joined.size();
    }
    PcMemoryLock lock(s_.memory->fd());
    // The words some live hook could take; with none, every byte goes straight on and nothing is
    // held back.
    std::vector<std::uint16_t> hot;
    for (const HookBlock& b : chain_blocks(pc_, Chain::keyboard)) {
        const IV_CTRL& c = b.ctrl;
        if (!c.enabled || !copies_.alive(c.psp) || c.pkeytab.is_null()) continue;
        std::uint32_t table = PcMemory::linear(c.pkeytab.segment, c.pkeytab.offset);
        for (int i = 0; i < std::min<int>(std::max<int>(c.ktsize, 0), table_max_entries); ++i) {
            IV_KEY entry;
            if (pc_.load(table + static_cast<std::uint32_t>(i * sizeof(IV_KEY)), &entry)) hot.push_back(entry.word());
        }
    }
    if (hot.empty()) {
        to_program_.append(reinterpret_cast<const char*>(p), n);
        return;
    }
    std::size_t i = 0;
    while (i < n) {
        std::size_t unit = KeySplitter::unit_length(p + i, n - i, at_end);
        if (unit == 0) {
            held_.assign(reinterpret_cast<const char*>(p + i), n - i);
            held_since_ = monotonic_ms();
            break;
        }
        std::uint16_t word = splitter_.key_word(p + i, unit);
        if (word != 0 && std::find(hot.begin(), hot.end(), word) != hot.end()) {
            if (std::optional<TakenKey> taken = offer_key(pc_, word, alive_)) {
                key_.pending = true;
                key_.taken = *taken;
                key_.bytes.assign(reinterpret_cast<const char*>(p + i), unit);
                key_.after.assign(reinterpret_cast<const char*>(p + i + unit), n - i - unit);
                return;
            }
        }
        to_program_.append(reinterpret_cast<const char*>(p + i), unit);
        i += unit;
    }
}

void Session::tick() {
    if (!relay_open()) return;
    std::int32_t now = ticks_at(ms_since_midnight());
    bool unhooked = std::any_of(copies_.by_fd.begin(), copies_.by_fd.end(),
                                [](const auto& c) { return c.second.registered && !c.second.hooked; });
    // A look without the lock first, so that a busy relay takes none; what it finds is taken
    // again under the lock.
    std::optional<DueActivation> due = due_activation(pc_, now, alive_);
    if (unhooked || due) {
        PcMemoryLock lock(s_.memory->fd());
        for (auto& [fd, c] : copies_.by_fd)
            if (c.registered && !c.hooked) c.hooked = copy_hooked(pc_, c.psp);
        due = due_activation(pc_, now, alive_);
    }
    if (due) {
        begin_activation(*due);
    } else if (key_.pending) {
        // The hook that took the key has no timer entry to be called from (or may not be called
        // now): the key stays its pending event, as on a PC, and the input goes on.
        key_.pending = false;
        std::string rest = std::move(key_.after);
        key_.after.clear();
        key_.bytes.clear();
        take_input(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size(), false);
    }
}

void Session::begin_activation(const DueActivation& due) {
    due_ = due;
    phase_ = Phase::draining;
    plain_asked_ = false;
    drain_then_activate();
}

void Session::send_activation() {
    int fd = -1;
    for (const auto& [f, c] : copies_.by_fd)
        if (c.registered && !c.released && c.psp == due_.psp) fd = f;
    if (fd < 0) {
        give_modes_back();
        phase_ = Phase::relay;
        return;
    }
    static ActivateMsg msg;
    msg = ActivateMsg{};
    msg.serial = ++serial_;
    msg.event = due_.event;
    int x = 1, y = 1;
    screen_.snapshot_cp437(msg.cells, &x, &y);
    msg.cursor_x = static_cast<std::uint16_t>(x);
    msg.cursor_y = static_cast<std::uint16_t>(y);
    winsize ws{};
    if (::ioctl(s_.terminal_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        msg.columns = ws.ws_col;
        msg.rows = ws.ws_row;
    }
    bool with_key = due_.by_key && key_.pending && key_.taken.block == due_.block;
    sent_key_ = HeldKey{};
    if (with_key) {
        std::size_t n = std::min(key_.after.size(), activation_pending_max);
        std::memcpy(msg.pending, key_.after.data(), n);
        msg.pending_length = static_cast<std::uint16_t>(n);
        sent_key_ = std::exchange(key_, HeldKey{});
        sent_key_.pending = false;
    }
    // Over the program's main screen the copy draws on the terminal's alternate screen: the
    // terminal keeps the main screen itself, every cell as it was shown and its scrollback.
    // Over the program's alternate screen it draws there, and the model paints it back.
    own_screen_ = !screen_.alternate_screen();
    if (own_screen_) {
        static constexpr char prelude[] = "\x1b[?1049h\x1b[>0u";
        std::memcpy(msg.prelude, prelude, sizeof prelude - 1);
        msg.prelude_length = sizeof prelude - 1;
    }
    {
        PcMemoryLock lock(s_.memory->fd());
        mark_delivered(pc_, due_, due_.event.time);
    }
    // The session stands still until the copy begins, but not for longer than a user would wait
    // on a key that does nothing.
    phase_ = Phase::starting;
    active_fd_ = fd;
    begin_deadline_ = monotonic_ms() + activation_begin_wait_ms;
    if (!send_with_fd(fd, &msg, sizeof msg, s_.lend_fd, MSG_DONTWAIT)) {
        // A full queue: the copy has not read for a while (stopped, say) and is not waited for.
        if (errno == EAGAIN || errno == EWOULDBLOCK) give_up_activation();
        else copy_gone(fd);
    }
}

void Session::give_up_activation() {
    {
        PcMemoryLock lock(s_.memory->fd());
        cancel_key_event(pc_, due_);
    }
    give_modes_back();
    phase_ = Phase::relay;
    active_fd_ = -1;
    // The key was the program's all along: it goes on as the terminal sent it, untaken, and what
    // followed it is read as if just typed (a further hot key in it asks the copy again).
    HeldKey key = std::exchange(sent_key_, HeldKey{});
    to_program_ += key.bytes;
    take_input(reinterpret_cast<const std::uint8_t*>(key.after.data()), key.after.size(), false);
}

void Session::answer_begin(int fd, const BeginMsg& msg) {
    ProceedMsg reply;
    reply.serial = msg.serial;
    reply.go = fd == active_fd_ && phase_ == Phase::starting && msg.serial == serial_ ? 1 : 0;
    if (!send_msg(fd, reply)) {
        // Untold, the copy will not run it: as if it had never begun.
        if (reply.go) give_up_activation();
        return;
    }
    if (reply.go) {
        phase_ = Phase::active;
        active_pid_ = msg.pid > 0 ? static_cast<pid_t>(msg.pid) : -1;
        sent_key_ = HeldKey{};
    }
}

void Session::finish_activation(bool drew) {
    {
        PcMemoryLock lock(s_.memory->fd());
        ::finish_activation(pc_, due_);
    }
    // The copy may have changed the terminal's mode; the host's raw mode comes back.
    ::tcsetattr(s_.terminal_fd, TCSANOW, &raw_);
    if (drew && own_screen_) {
        to_terminal_ += HostScreen::pop_keyboard_flags;
        to_terminal_ += "\x1b[?1049l";
    }
    to_terminal_ += HostScreen::pop_keyboard_flags;
    to_terminal_ += screen_.restore_sequence(drew && !own_screen_);
    // The program's output may have stopped inside an escape sequence, which the host's bytes
    // cut: its start goes again, for the rest to finish.
    to_terminal_ += screen_.unfinished_sequence();
    flush_terminal();
    phase_ = Phase::relay;
    active_fd_ = -1;
}

// An activation that never began: the program's modes, switched off for it, come back.
void Session::give_modes_back() {
    to_terminal_ += HostScreen::pop_keyboard_flags;
    to_terminal_ += screen_.restore_sequence(false);
    to_terminal_ += screen_.unfinished_sequence();
    flush_terminal();
}

void Session::abort_pending_key() {
    // The copy that took the key is gone before its activation: the key and what followed it go
    // on as if nobody had taken it.
    key_.pending = false;
    std::string rest = key_.bytes + key_.after;
    key_.bytes.clear();
    key_.after.clear();
    take_input(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size(), false);
}

void Session::on_accept() {
    for (;;) {
        int fd = ::accept4(s_.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
            // No descriptor for it: the caller is refused (its connection closes) rather than
            // left waiting while the loop wakes for it again and again.
            ::close(spare_fd_);
            int refused = ::accept4(s_.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (refused < 0) return;  // nobody was waiting: a full table fails every accept
            ::close(refused);
            std::fprintf(stderr, "session host: a connection refused: no descriptor left for it\r\n");
            continue;
        }
        if (fd < 0) return;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            ::close(fd);
            continue;
        }
        copies_.by_fd[fd].fd = fd;
    }
}

void Session::on_copy(int fd) {
    auto it = copies_.by_fd.find(fd);
    if (it == copies_.by_fd.end()) return;
    // Big enough for the largest message a copy sends (a DoneMsg with what its handler left).
    alignas(8) char buf[sizeof(DoneMsg) + 8];
    ssize_t n;
    do n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
        copy_gone(fd);
        return;
    }
    MsgHeader header;
    if (static_cast<std::size_t>(n) < sizeof header) return;
    std::memcpy(&header, buf, sizeof header);
    Copy& copy = it->second;
    switch (header.type) {
    case SessionMsg::allocate: allocate(copy); break;
    case SessionMsg::release:
        if (static_cast<std::size_t>(n) >= sizeof(ReleaseMsg)) {
            ReleaseMsg msg;
            std::memcpy(&msg, buf, sizeof msg);
            release(copy, msg.psp);
        }
        break;
    case SessionMsg::start_shell: start_shell(); break;
    case SessionMsg::begin:
        if (static_cast<std::size_t>(n) >= offsetof(BeginMsg, pid)) {
            BeginMsg msg;
            std::memcpy(&msg, buf, std::min(static_cast<std::size_t>(n), sizeof msg));
            answer_begin(fd, msg);
        }
        break;
    case SessionMsg::done:
        if (fd == active_fd_ && phase_ == Phase::active) {
            static DoneMsg msg;
            msg = DoneMsg{};
            std::memcpy(&msg, buf, std::min(static_cast<std::size_t>(n), sizeof msg));
            std::size_t unused = 0;
            if (static_cast<std::size_t>(n) >= offsetof(DoneMsg, unused))
                unused = std::min<std::size_t>({msg.unused_length, activation_pending_max,
                                                static_cast<std::size_t>(n) - offsetof(DoneMsg, unused)});
            finish_activation(msg.drew != 0);
            // What the copy read and its handler did not take is the program's, ahead of what
            // the terminal still holds.
            replay_.append(reinterpret_cast<const char*>(msg.unused), unused);
        }
        break;
    default: break;  // nothing a copy or a run may send; left alone
    }
}

void Session::allocate(Copy& copy) {
    AllocatedMsg reply;
    std::uint16_t segment = 0;
    for (std::uint32_t s = first_copy_segment; s <= last_copy_segment; s += pc_copy_segment_size_paragraphs)
        if (!copies_.segment_in_use(static_cast<std::uint16_t>(s))) {
            segment = static_cast<std::uint16_t>(s);
            break;
        }
    if (copy.registered || segment == 0) {
        reply.result = 8;
        send_msg(copy.fd, reply);
        return;
    }
    while (copies_.next_psp == 0 || copies_.alive(copies_.next_psp)) ++copies_.next_psp;
    copy.registered = true;
    copy.psp = copies_.next_psp++;
    copy.segment = segment;
    copy.allocated_ms = monotonic_ms();
    {
        PcMemoryLock lock(s_.memory->fd());
        std::memset(pc_.data() + PcMemory::linear(segment, 0), 0, 0x10000);
    }
    reply.psp = copy.psp;
    reply.segment = segment;
    send_msg(copy.fd, reply);
}

void Session::release(Copy& requester, std::uint16_t psp) {
    ReleasedMsg reply;
    reply.result = 9;
    for (auto& [fd, c] : copies_.by_fd) {
        if (!c.registered || c.released || c.psp != psp) continue;
        {
            PcMemoryLock lock(s_.memory->fd());
            std::memset(pc_.data() + PcMemory::linear(c.segment, 0), 0, 0x10000);
        }
        c.released = true;
        send_msg(c.fd, EndMsg{});
        if (key_.pending && key_.taken.psp == psp) abort_pending_key();
        reply.result = 0;
        break;
    }
    send_msg(requester.fd, reply);
}

void Session::copy_gone(int fd) {
    auto it = copies_.by_fd.find(fd);
    if (it == copies_.by_fd.end()) return;
    Copy copy = it->second;
    copies_.by_fd.erase(it);
    ::close(fd);
    if (copy.registered) {
        PcMemoryLock lock(s_.memory->fd());
        if (!copy.released) copies_.ghosts.push_back(Ghost{copy.psp, copy.segment});
        // Taken out where no hook lies above; one that died earlier under this one (or under
        // one removed since) may now be on top and go too.
        for (bool progress = true; progress;) {
            progress = false;
            for (auto g = copies_.ghosts.begin(); g != copies_.ghosts.end(); ++g)
                if (unhook_copy(pc_, g->psp)) {
                    // Nothing leads there any more: the segment is free again, and a later run will
                    // not take what is left in it for an installed copy.
                    std::memset(pc_.data() + PcMemory::linear(g->segment, 0), 0, 0x10000);
                    copies_.ghosts.erase(g);
                    progress = true;
                    break;
                }
        }
    }
    // A copy that dies before it began drew nothing, and its key is the program's.
    if (fd == active_fd_) {
        if (phase_ == Phase::starting) give_up_activation();
        else finish_activation(true);
    }
    if (key_.pending && key_.taken.psp == copy.psp && copy.registered) abort_pending_key();
}

void Session::start_shell() {
    if (shell_started_ || ending_) return;
    shell_started_ = true;
    const char* shell = std::getenv("SHELL");
    if (!shell || !*shell) shell = "/bin/sh";
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("session host: fork");
        request_end();
        return;
    }
    if (pid == 0) {
        ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::setsid();
        int slave = ::open(s_.slave_path.c_str(), O_RDWR);
        if (slave < 0) slave = s_.slave_fd;
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close_range(3, ~0U, 0);
        ::setenv(session_env_name, s_.session_dir.c_str(), 1);
        ::execl(shell, shell, static_cast<char*>(nullptr));
        std::fprintf(stderr, "%s: %s\r\n", shell, std::strerror(errno));
        // A $SHELL that cannot run leaves the user the system's shell rather than no session.
        ::execl("/bin/sh", "/bin/sh", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    shell_ = pid;
}

void Session::request_end() {
    if (ending_) return;
    ending_ = true;
    if (phase_ == Phase::draining) {
        give_modes_back();
        phase_ = Phase::relay;
    }
    if (phase_ == Phase::starting) {
        // Not begun: a BeginMsg that comes now is told to drop it.
        give_modes_back();
        phase_ = Phase::relay;
        active_fd_ = -1;
    }
    if (phase_ == Phase::active) {
        // The copy closes its activation in order; it gets a while for it.
        send_msg(active_fd_, EndMsg{});
        end_deadline_ = monotonic_ms() + end_wait_ms;
    }
}

int Session::final_end() {
    if (phase_ == Phase::active) finish_activation(true);
    // What the program wrote last (the shell's goodbye) still goes out: what the reader has, then
    // what the pty still holds.
    reader_->stop();
    {
        std::string rest;
        std::size_t shown = 0;
        if (!reader_->take(rest, shown)) master_open_ = false;
        screen_.feed(rest.data(), rest.size());
        to_terminal_.append(rest, shown);
    }
    if (master_open_) {
        char buf[relay_chunk];
        for (int rounds = 0; rounds < 64; ++rounds) {
            ssize_t n = ::read(s_.master_fd, buf, sizeof buf);
            if (n <= 0) break;
            screen_.feed(buf, static_cast<std::size_t>(n));
            to_terminal_.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::string tail = to_terminal_.substr(to_terminal_done_);
    const HostScreen::Modes& m = screen_.modes();
    // The keyboard flags the program pushed, popped on the screen it pushed them on, and flags it
    // changed without a push of its own set back to none.
    auto keyboard_flags_back = [&](int screen) {
        if (m.keyboard_pushes[screen] > 0) tail += "\x1b[<" + std::to_string(m.keyboard_pushes[screen]) + "u";
        else if (m.keyboard_flags_set[screen]) tail += "\x1b[=0u";
    };
    if (screen_.alternate_screen()) {
        keyboard_flags_back(1);
        tail += terminal_main_screen;
    }
    keyboard_flags_back(0);
    if (m.origin || m.scroll_top != 0 || m.scroll_bottom != -1) {
        int row = 0, col = 0;
        screen_.cursor(&row, &col);
        tail += "\x1b[?6l\x1b[r\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
    }
    tail += terminal_modes_off;
    // What the model knows the program changed beyond those: the terminal's own cursor style
    // and its own handling of modified keys.
    if (screen_.cursor_style() > 0) tail += "\x1b[0 q";
    if (m.modify_other_keys > 0) tail += "\x1b[>4m";
    if (!terminal_gone_) write_all_blocking(s_.terminal_fd, tail.data(), tail.size(), 1000);
    // At once: a terminal that takes no more output must not keep the mode from coming back.
    ::tcsetattr(s_.terminal_fd, TCSANOW, &s_.saved);
    for (auto& [fd, c] : copies_.by_fd) ::close(fd);
    copies_.by_fd.clear();
    ::close(s_.listen_fd);
    remove_session_dir(s_.session_dir);
    if (shell_ > 0) ::kill(-shell_, SIGHUP);
    return 0;
}

}  // namespace

int run_session(SessionSetup& setup, const std::function<void(const std::string& failure)>& started) {
    Session session(setup);
    std::string why;
    if (!session.start(&why)) {
        started(why);
        return 1;
    }
    started(std::string());
    return session.run();
}

void remove_session_dir(const std::string& dir) { remove_session_files(dir.c_str()); }
