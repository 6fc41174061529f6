// The queued serial library over POSIX serial devices (a pty slave too) and network lines, serviced
// by the event pump.
#include "platform/posix_asynch.h"

#include "platform/posix_clock.h"

#include <poll.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/event_pump.h"
#include "platform/serial_line.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr std::uint8_t xon = 0x11;
constexpr std::uint8_t xoff = 0x13;
constexpr auto reopen_interval = std::chrono::seconds(1);
// A held pty or a dead line must not keep close_a2 waiting for the transmitter forever.
constexpr auto drain_limit = std::chrono::seconds(2);
// The most the driver may hold unsent, like a UART's transmit FIFO. XON/XOFF is done here, so a
// byte already in the driver's queue cannot be held back: keeping that queue short is what lets
// an XOFF stop the line within a few bytes. (A pty reports 0 and is never held back.)
constexpr int driver_backlog = 16;
// While the driver's queue is full the port is looked at again this often.
constexpr int backlog_recheck_ms = 2;

// Bytes received while the input queue is full wait here, in order, so that the line is read on
// and an XON or XOFF behind them is seen at once. Past this too the kernel holds the rest.
constexpr int overflow_capacity = 4096;

// Fixed storage: nothing is allocated once a port is open.
template <int Capacity>
class ByteRing {
public:
    void reset(int capacity) { capacity_ = capacity; head_ = count_ = 0; }
    void clear() { head_ = count_ = 0; }
    int count() const { return count_; }
    int room() const { return capacity_ - count_; }
    void push(std::uint8_t b) { bytes_[(head_ + count_++) % Capacity] = b; }
    std::uint8_t pop() {
        std::uint8_t b = bytes_[head_];
        head_ = (head_ + 1) % Capacity;
        --count_;
        return b;
    }
    // The oldest bytes, at most `limit`, as the one or two pieces they lie in, for one writev().
    int pieces(iovec* piece, int limit) const {
        int first = std::min({count_, Capacity - head_, limit});
        piece[0] = {const_cast<std::uint8_t*>(bytes_ + head_), static_cast<std::size_t>(first)};
        int second = std::min(count_, limit) - first;
        piece[1] = {const_cast<std::uint8_t*>(bytes_), static_cast<std::size_t>(second)};
        return second > 0 ? 2 : 1;
    }
    void drop(int n) {
        head_ = (head_ + n) % Capacity;
        count_ -= n;
    }

private:
    std::uint8_t bytes_[Capacity] = {};
    int capacity_ = Capacity;
    int head_ = 0;
    int count_ = 0;
};

// The idle wait of qsize_a1 is the only place a lost line is tried again: between two passes
// of the polling loop, so that a line never comes back in the middle of a display sequence.
bool reopen_allowed = false;

}  // namespace

// One port: its device, its format, its two queues and its place in the event pump.
//
// Bytes offered by wrtch_a1 gather in the output queue and go to the line together, in one
// write, when the pass of the loop that queued them ends (the next qsize_a1), before any pause
// or wait of the pump, and when the queue is full; XOFF is looked for once for each such batch.
class SerialPort : public PumpSource {
public:
    enum class State { closed, open, lost };

    explicit SerialPort(int number) : number_(number) {}
    ~SerialPort() override { shut(false); }

    State state() const { return state_; }
    const char* problem() const { return problem_; }
    LineFormat format;

    // A device that is missing or busy is tried again as a lost line is; only a fault in what
    // the device is (no terminal at all) leaves the port closed.
    int open(int input_queue, int output_queue) {
        if (state_ == State::open) return asynch_ok;
        shut(false);
        path_ = serial_device_path(number_);
        in_.reset(input_queue);
        out_.reset(output_queue);
        xonxoff_ = held_ = false;
        was_open_ = false;
        bool lasting = false;
        if (open_line(&lasting, problem_)) {
            state_ = State::open;
            was_open_ = true;
            event_pump().add(this);
            return asynch_ok;
        }
        if (lasting) return asynch_cannot_open;
        state_ = State::lost;
        next_try_ = steady::now() + reopen_interval;
        event_pump().add(this);
        return asynch_cannot_open;
    }

    // Orderly close: when nothing is queued, let the last bytes leave the line first.
    void shut(bool drain) {
        if (state_ == State::open) {
            bool empty = out_.count() == 0;
            if (!(drain && empty && line_.wait_sent(drain_limit, true))) line_.discard_unsent();
        }
        // A connection still under way is given up too.
        line_.close();
        if (state_ != State::closed) event_pump().remove(this);
        state_ = State::closed;
        clear_queues();
        news_ = false;
        problem_[0] = '\0';
    }

    void set_xonxoff(bool on) {
        xonxoff_ = on;
        if (!on && held_) {
            held_ = false;
            if (!batch_open_) flush_some();
        }
    }

    int write(std::uint8_t ch) {
        if (state_ != State::open) return asynch_not_open;
        if (out_.room() == 0) service_now();
        if (state_ != State::open) return asynch_not_open;
        if (out_.room() == 0) return asynch_queue_full;
        out_.push(ch);
        batch_open_ = true;
        return asynch_ok;
    }

    int output_waiting() const { return out_.count(); }
    void discard_output() {
        out_.clear();
        batch_open_ = false;
    }
    int input_waiting() const { return in_.count(); }
    std::uint8_t take() {
        std::uint8_t b = in_.pop();
        if (overflow_.count() > 0) in_.push(overflow_.pop());
        return b;
    }
    void read_now() { read_some(); }

    // The line went away or came back since the last look; looking clears it.
    bool news() const { return news_; }
    void clear_news() { news_ = false; }

    // PumpSource
    void send_pending() override {
        if (!batch_open_) return;
        batch_open_ = false;
        if (state_ != State::open) return;
        // An XOFF that has come in meanwhile holds this batch already; a poll() a moment ago
        // (the keyboard is tested between bytes) has looked for it.
        if (xonxoff_ && !event_pump().looked_lately()) read_some();
        flush_some();
    }
    // Moves bytes both ways without waiting, as the interrupt handler would have by now.
    void service_now() {
        batch_open_ = false;
        if (state_ != State::open) return;
        read_some();
        flush_some();
    }
    int set_format() { return line_.set_format(format); }
    int fd() const override { return state_ == State::open ? line_.fd() : -1; }
    short events() const override {
        short wanted = line_.own_events();
        if (overflow_.room() > 0) wanted |= POLLIN;
        if (out_.count() > 0 && !held_ && !backlogged_ && !batch_open_) wanted |= POLLOUT;
        return wanted;
    }
    void ready(short revents) override {
        if (revents & POLLNVAL) return lose(EBADF);
        if (revents & POLLIN) read_some();
        if (state_ == State::open && (revents & POLLOUT) && line_.own_events() && !line_.service_own())
            return lose(errno);
        if (state_ == State::open && (revents & POLLOUT) && !batch_open_) flush_some();
        // A pty slave reports POLLHUP for as long as no master is open: treat it as gone, or
        // poll() would return at once on every pass.
        if (state_ == State::open && (revents & (POLLHUP | POLLERR))) lose(revents & POLLERR ? EIO : 0);
    }
    int due_in_ms() const override {
        if (state_ == State::open) return backlogged_ && !held_ && !batch_open_ ? backlog_recheck_ms : -1;
        if (state_ != State::lost || !reopen_allowed) return -1;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(next_try_ - steady::now()).count();
        return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    }
    void tick() override {
        if (state_ == State::open) {
            if (!batch_open_) flush_some();
            return;
        }
        if (state_ != State::lost || !reopen_allowed || steady::now() < next_try_) return;
        // A line that went away keeps saying so, not why this attempt failed; one that never
        // opened says why it still cannot.
        if (open_line(nullptr, was_open_ ? attempt_ : problem_)) {
            state_ = State::open;
            was_open_ = true;
            news_ = true;
            return;
        }
        next_try_ = steady::now() + reopen_interval;
    }
    bool has_input() const override { return in_.count() > 0; }
    bool output_pending() const override { return batch_open_ && state_ == State::open; }

private:
    void note(const char* what, int error) {
        note_line_problem(problem_, sizeof problem_, number_, path_, what, error);
    }

    // The reason of a failure goes into `problem`.
    bool open_line(bool* lasting, char* problem) {
        if (!line_.open(number_, path_, format, problem, sizeof problem_, lasting)) return false;
        held_ = false;
        problem_[0] = '\0';
        return true;
    }

    void clear_queues() {
        in_.clear();
        overflow_.clear();
        out_.clear();
        held_ = batch_open_ = backlogged_ = false;
    }

    // The line went away under us: closed at once, the output queue cleared, and tried again
    // about once a second. Until then the port counts as not open; what the door sent before it
    // went stays to be read.
    void lose(int error) {
        line_.close(false);
        out_.clear();
        held_ = batch_open_ = backlogged_ = false;
        state_ = State::lost;
        news_ = true;
        next_try_ = steady::now() + reopen_interval;
        note("kopplades bort; \x94ppnas igen n\x84r den kommer tillbaka", error);
    }

    void store(std::uint8_t b) {
        if (overflow_.count() == 0 && in_.room() > 0) in_.push(b);
        else overflow_.push(b);
    }

    // Reads what the kernel holds, as long as there is room; XON and XOFF act at once, whatever
    // waits unread before them.
    void read_some() {
        while (state_ == State::open) {
            const int room = std::min(in_.room() + overflow_.room(), PosixAsynch::queue_capacity);
            if (room <= 0) return;
            std::uint8_t chunk[PosixAsynch::queue_capacity];
            ssize_t n = line_.read(chunk, static_cast<std::size_t>(room));
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) return lose(n == 0 ? 0 : errno);
            bool released = false;
            for (ssize_t i = 0; i < n; ++i) {
                std::uint8_t b = chunk[i];
                if (xonxoff_ && b == xoff) {
                    held_ = true;
                } else if (xonxoff_ && b == xon) {
                    held_ = false;
                    released = true;
                } else {
                    store(b);
                }
            }
            if (released && !held_ && !batch_open_) flush_some();
            // A short read took all there was.
            if (n < room) return;
        }
    }

    void flush_some() {
        backlogged_ = false;
        while (state_ == State::open && !held_ && out_.count() > 0) {
            int limit = out_.count();
            if (line_.short_queue()) {
                const int in_driver = line_.unsent();
                if (in_driver >= driver_backlog) {
                    backlogged_ = true;
                    return;
                }
                limit = std::min(limit, driver_backlog - in_driver);
            }
            iovec piece[2];
            int pieces = out_.pieces(piece, limit);
            ssize_t n = line_.writev(piece, pieces);
            // EAGAIN keeps every byte queued; the pump writes on when the line has room.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0) return lose(errno);
            if (n == 0) return;
            out_.drop(static_cast<int>(n));
        }
    }

    int number_;
    State state_ = State::closed;
    std::string path_;
    Line line_;
    ByteRing<PosixAsynch::queue_capacity> in_;
    ByteRing<overflow_capacity> overflow_;
    ByteRing<PosixAsynch::queue_capacity> out_;
    bool xonxoff_ = false;
    bool held_ = false;
    bool backlogged_ = false;  // the driver's queue is full: wait before writing more
    bool batch_open_ = false;  // bytes queued by this pass, not yet offered to the driver
    bool was_open_ = false;    // the port has been open since open_a2
    bool news_ = false;
    steady::time_point next_try_{};
    char problem_[320] = {};
    char attempt_[sizeof problem_] = {};
};

PosixAsynch::PosixAsynch() {
    for (int i = 0; i < port_count; ++i) ports_[i] = std::make_unique<SerialPort>(i + 1);
}

PosixAsynch::~PosixAsynch() = default;

SerialPort* PosixAsynch::at(int port) {
    return port >= 1 && port <= port_count ? ports_[port - 1].get() : nullptr;
}

int PosixAsynch::init_a1(int port, int speed_code, int parity, int stop_bits, int data_bits,
                         int* line_status, int* modem_status) {
    if (line_status) *line_status = 0;
    if (modem_status) *modem_status = 0;
    SerialPort* p = at(port);
    if (!p) return asynch_bad_port;
    speed_t unused;
    if (!speed_for_code(speed_code, &unused) || parity < 0 || parity > 2 || stop_bits < 0 || stop_bits > 1 ||
        data_bits < 0 || data_bits > 3)
        return asynch_bad_argument;
    p->format = LineFormat{speed_code, parity, stop_bits, data_bits};
    if (p->state() == SerialPort::State::open && p->set_format() != 0)
        return asynch_bad_argument;
    // Transmitter holding and shift registers empty, as a UART at rest reports them.
    if (line_status) *line_status = 0x60;
    return asynch_ok;
}

int PosixAsynch::open_a2(int port, int input_queue, int output_queue, int, int) {
    SerialPort* p = at(port);
    if (!p) return asynch_bad_port;
    if (input_queue < 1 || input_queue > queue_capacity || output_queue < 1 || output_queue > queue_capacity)
        return asynch_bad_argument;
    return p->open(input_queue, output_queue);
}

int PosixAsynch::setop_a1(int port, int option, int value) {
    SerialPort* p = at(port);
    if (!p) return asynch_bad_port;
    if (option != asynch_option_xonxoff || (value != 0 && value != 1)) return asynch_bad_argument;
    if (p->state() == SerialPort::State::closed) return asynch_not_open;
    // Kept across a lost line: the reopened port goes on as it was set up.
    p->set_xonxoff(value == 1);
    return p->state() == SerialPort::State::open ? asynch_ok : asynch_not_open;
}

int PosixAsynch::wrtch_a1(int port, std::uint8_t ch) {
    SerialPort* p = at(port);
    if (!p) return asynch_bad_port;
    if (p->state() != SerialPort::State::open) return asynch_not_open;
    return p->write(ch);
}

int PosixAsynch::oqsiz_a1(int port, int* waiting) {
    if (waiting) *waiting = 0;
    SerialPort* p = at(port);
    if (!p) return asynch_bad_port;
    if (p->state() != SerialPort::State::open) return asynch_not_open;
    // Callers poll this in a loop to drain the queue, so the queue must move between polls.
    p->service_now();
    if (waiting) *waiting = p->output_waiting();
    return p->state() == SerialPort::State::open ? asynch_ok : asynch_not_open;
}

int PosixAsynch::oflsh_a1(int port) {
    SerialPort* p = at(port);
    if (!p) return asynch_bad_port;
    if (p->state() != SerialPort::State::open) return asynch_not_open;
    p->discard_output();
    return asynch_ok;
}

int PosixAsynch::close_a2(int port) {
    SerialPort* p = at(port);
    if (!p) return asynch_bad_port;
    if (p->state() == SerialPort::State::closed) return asynch_not_open;
    p->shut(true);
    return asynch_ok;
}

int PosixAsynch::qsize_a1(int port, int* waiting, unsigned* port_status) {
    if (waiting) *waiting = 0;
    if (port_status) *port_status = 0;
    SerialPort* p = at(port);
    if (!p) return asynch_bad_port;
    // The pass before this one is over: what it queued goes to the line now, before the monitor's
    // drawing of the pass (next_pass), as the door unit's bytes are what a key is waiting for.
    p->send_pending();
    event_pump().next_pass();
    // The idle wait: the polling loop calls this on every pass, so when nothing at all waits it
    // sleeps in poll() until something can happen: a key, a byte, the line going or coming
    // back, the next attempt to reopen it, the loop's own idle deadline (wake_by). A port that
    // is not open waits too, or a program without its line would cost a whole core.
    if (p->input_waiting() == 0 && !p->news()) {
        reopen_allowed = true;
        event_pump().wait_for_input(
            ms_until_wake_time(), [](const void* port) { return static_cast<const SerialPort*>(port)->news(); }, p);
        reopen_allowed = false;
    }
    p->clear_news();
    // Bytes received before a line went away are counted while it is away too.
    if (waiting) *waiting = p->input_waiting();
    return p->state() == SerialPort::State::open ? asynch_ok : asynch_not_open;
}

int PosixAsynch::rdch_a1(int port, std::uint8_t* ch, int* waiting, unsigned* port_status) {
    if (waiting) *waiting = 0;
    if (port_status) *port_status = 0;
    SerialPort* p = at(port);
    if (!p) return asynch_bad_port;
    if (p->input_waiting() == 0) {
        if (p->state() != SerialPort::State::open) return asynch_not_open;
        p->read_now();
    }
    if (p->input_waiting() == 0) return asynch_bad_argument;
    std::uint8_t b = p->take();
    if (ch) *ch = b;
    if (waiting) *waiting = p->input_waiting();
    return asynch_ok;
}

const char* PosixAsynch::problem(int port) {
    SerialPort* p = at(port);
    if (p) return p->problem();
    std::snprintf(bad_port_text_, sizeof bad_port_text_, "COM%d finns inte (portarna \x84r 1 till 4)", port);
    return bad_port_text_;
}

const char* PosixAsynch::device(int port) {
    device_text_ = at(port) ? serial_device_path(port) : std::string();
    return device_text_.c_str();
}
