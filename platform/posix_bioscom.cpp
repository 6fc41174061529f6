// The BIOS serial services over POSIX serial devices (a pty slave too) and network lines.
#include "platform/posix_bioscom.h"

#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/event_pump.h"
#include "platform/serial_line.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr auto reopen_interval = std::chrono::seconds(1);
// A send waits this long for room in the driver before it gives up, as the BIOS send times out.
constexpr int send_room_ms = 1000;

// The BIOS line-settings byte: bits 7-5 speed, 4-3 parity (01 odd, 11 even), 2 stop bits,
// 1-0 word length (5 to 8 bits).
LineFormat format_of(std::uint8_t settings) {
    LineFormat format;
    format.speed_code = settings >> 5 & 7;
    int parity = settings >> 3 & 3;
    format.parity = parity == 1 ? 1 : parity == 3 ? 2 : 0;
    format.stop_bits = settings >> 2 & 1;
    format.data_bits = settings & 3;
    return format;
}

// Ports closed with bytes the pop-up had not read (they came as it closed): the next opening
// of the port tells their loss with the bytes it drops itself.
bool unread_at_close[PosixBioscom::port_count] = {};

}  // namespace

class BiosPort : public PumpSource {
public:
    explicit BiosPort(int number) : number_(number) {}
    ~BiosPort() override {
        if (fd_ >= 0 && line_.waiting() > 0) unread_at_close[number_ - 1] = true;
        close_line();
        event_pump().remove(this);
    }

    // Reading the notice is seeing the news (see has_input).
    const char* problem() {
        news_ = false;
        return problem_;
    }

    unsigned init(std::uint8_t settings) {
        format_ = format_of(settings);
        if (fd_ < 0) {
            path_ = serial_device_path(number_);
            open_line();
        } else if (int error = line_.set_format(format_)) {
            note_line_problem(problem_, sizeof problem_, number_, path_, "kunde inte st\x84llas in", error);
        }
        if (fd_ < 0) return bios_timeout;
        have_counts_ = ::ioctl(fd_, TIOCGICOUNT, &counts_) == 0;
        return status();
    }

    unsigned send(std::uint8_t byte) {
        if (fd_ < 0) return bios_timeout | byte;
        for (;;) {
            const iovec piece{&byte, 1};
            ssize_t n = line_.writev(&piece, 1);
            if (n == 1) break;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, send_room_ms) > 0 && (p.revents & POLLOUT)) continue;
                return bios_timeout | byte;
            }
            lose(n < 0 ? errno : 0);
            return bios_timeout | byte;
        }
        // Returns when the byte has left the line, so the next status read finds the
        // transmitter idle (a pty has no transmitter and returns at once).
        const bool drained = line_.wait_sent(std::chrono::milliseconds(send_room_ms));
        return drained ? bios_holding_empty | bios_shift_empty | byte : bios_timeout | byte;
    }

    unsigned receive() {
        if (fd_ < 0) return bios_timeout;
        std::uint8_t byte = 0;
        ssize_t n = line_.read(&byte, 1);
        if (n == 1) {
            waiting_ = line_.waiting() > 0;
            return byte;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waiting_ = false;
            return bios_timeout;
        }
        lose(n < 0 ? errno : 0);
        return bios_timeout;
    }

    unsigned status() {
        if (fd_ < 0) return bios_timeout;
        if (line_.own_events() && !line_.service_own()) {
            lose(errno);
            return bios_timeout;
        }
        pollfd p{fd_, POLLIN | POLLOUT, 0};
        while (::poll(&p, 1, 0) < 0 && errno == EINTR) {
        }
        // Asked only when poll() says bytes wait, or of a network line, which may hold bytes it
        // has read already with nothing left for poll() to see.
        const int ready = (p.revents & POLLIN) || line_.network() ? line_.waiting() : 0;
        waiting_ = ready > 0;
        // A byte that came before the hang-up is still delivered; the line goes with the last.
        if (!waiting_ && (ready < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)))) {
            lose(ready < 0 ? errno : p.revents & POLLERR ? EIO : 0);
            return bios_timeout;
        }
        unsigned word = waiting_ ? bios_data_ready : 0;
        if (line_.unsent() == 0 && (p.revents & POLLOUT)) {
            word |= bios_holding_empty;
            if (shift_register_empty()) word |= bios_shift_empty;
        }
        return word | errors_and_modem();
    }

    // PumpSource: a waiting byte, or the line going or coming back, ends a wait; the byte stays
    // in the kernel. A line that is not open is tried again about once a second, only in the
    // idle wait: between the loop's display sequences, so that a fresh unit never gets the tail
    // of one.
    int fd() const override { return fd_; }
    short events() const override { return (waiting_ ? 0 : POLLIN) | line_.own_events(); }
    void ready(short revents) override {
        if ((revents & POLLOUT) && line_.own_events() && !line_.service_own()) return lose(errno);
        // A network line's telnet bytes alone are no byte for the program.
        if (revents & POLLIN) {
            const int ready = line_.waiting();
            if (ready < 0) return lose(errno);
            waiting_ = ready > 0;
        }
        // A hang-up is reported whatever was asked for, so a line left open would end every wait
        // at once; the bytes that came before it are still read first.
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) && line_.waiting() <= 0) lose(revents & POLLERR ? EIO : 0);
    }
    int due_in_ms() const override {
        if (fd_ >= 0 || path_.empty() || !event_pump().in_idle_wait()) return -1;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(next_try_ - steady::now()).count();
        return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    }
    void tick() override {
        if (fd_ < 0 && !path_.empty() && event_pump().in_idle_wait() && steady::now() >= next_try_) retry_open();
    }
    bool has_input() const override { return waiting_ || news_; }

    bool take_dropped() {
        const bool dropped = dropped_;
        dropped_ = false;
        return dropped;
    }

private:
    void open_line() {
        event_pump().add(this);
        next_try_ = steady::now() + reopen_interval;
        if (!line_.open(number_, path_, format_, problem_, sizeof problem_)) return;
        // What the door sent while nobody had the line open (and what a pty keeps of it) was
        // sent to nobody: the conversation starts with what comes from now on. Bytes found
        // waiting are dropped, and take_dropped() says so. (A network server keeps nothing for
        // a connection that was not there.)
        if (!line_.network()) {
            if (line_.waiting() > 0) dropped_ = true;
            ::tcflush(line_.fd(), TCIFLUSH);
        }
        if (unread_at_close[number_ - 1]) dropped_ = true;
        unread_at_close[number_ - 1] = false;
        fd_ = line_.fd();
        problem_[0] = '\0';
        waiting_ = false;
        has_lsr_ = has_modem_ = true;
        have_counts_ = ::ioctl(fd_, TIOCGICOUNT, &counts_) == 0;
    }

    void retry_open() {
        if (path_.empty() || steady::now() < next_try_) return;
        char lost_text[sizeof problem_];
        std::snprintf(lost_text, sizeof lost_text, "%s", problem_);
        open_line();
        // The notice keeps saying what went wrong first, not why this attempt failed.
        if (fd_ < 0) std::snprintf(problem_, sizeof problem_, "%s", lost_text);
        else news_ = true;
    }

    void lose(int error) {
        close_line(false);
        news_ = true;
        next_try_ = steady::now() + reopen_interval;
        note_line_problem(problem_, sizeof problem_, number_, path_,
                          "kopplades bort; \x94ppnas igen n\x84r den kommer tillbaka", error);
    }

    // A line that has gone (not `orderly`) is closed without waiting for its far end.
    void close_line(bool orderly = true) {
        if (fd_ < 0) return;
        line_.close(orderly);
        fd_ = -1;
        waiting_ = false;
    }

    // Where the driver tells (a pty does not, and is then not asked again: every byte sent
    // costs a status read).
    bool shift_register_empty() {
        if (!has_lsr_) return true;
        unsigned lsr = 0;
        if (::ioctl(fd_, TIOCSERGETLSR, &lsr) == 0) return lsr & TIOCSER_TEMT;
        has_lsr_ = false;
        return true;
    }

    // Line errors since the last status read, where the driver counts them (a pty does not),
    // and the modem lines with their changes.
    unsigned errors_and_modem() {
        unsigned word = 0;
        int lines = 0;
        if (has_modem_ && ::ioctl(fd_, TIOCMGET, &lines) != 0) has_modem_ = false;
        if (has_modem_) {
            if (lines & TIOCM_CTS) word |= 0x10;
            if (lines & TIOCM_DSR) word |= 0x20;
            if (lines & TIOCM_RNG) word |= 0x40;
            if (lines & TIOCM_CAR) word |= 0x80;
        }
        serial_icounter_struct now{};
        if (!have_counts_ || ::ioctl(fd_, TIOCGICOUNT, &now) != 0) return word;
        if (now.overrun + now.buf_overrun != counts_.overrun + counts_.buf_overrun) word |= bios_overrun_error;
        if (now.parity != counts_.parity) word |= bios_parity_error;
        if (now.frame != counts_.frame) word |= bios_framing_error;
        if (now.brk != counts_.brk) word |= bios_break;
        if (now.cts != counts_.cts) word |= 0x01;
        if (now.dsr != counts_.dsr) word |= 0x02;
        if (now.rng != counts_.rng) word |= 0x04;
        if (now.dcd != counts_.dcd) word |= 0x08;
        counts_ = now;
        return word;
    }

    int number_;
    Line line_;
    int fd_ = -1;  // the line's, while it is open
    std::string path_;
    LineFormat format_;
    bool waiting_ = false;
    bool news_ = false;  // the line went or came back since the notice was last read
    bool dropped_ = false;  // the open dropped bytes, and take_dropped() has not said so yet
    bool have_counts_ = false;
    bool has_lsr_ = true;    // the driver tells the shift register's state
    bool has_modem_ = true;  // the line has modem-control lines
    serial_icounter_struct counts_{};
    steady::time_point next_try_{};
    char problem_[320] = {};
};

PosixBioscom::PosixBioscom() {
    for (int i = 0; i < port_count; ++i) ports_[i] = std::make_unique<BiosPort>(i + 1);
}

PosixBioscom::~PosixBioscom() = default;

unsigned PosixBioscom::service(int service, std::uint8_t byte, int port) {
    if (port < 0 || port >= port_count) return bios_timeout;
    BiosPort& p = *ports_[port];
    switch (service) {
    case bioscom_init: return p.init(byte);
    case bioscom_send: return p.send(byte);
    case bioscom_receive: return p.receive();
    case bioscom_status: return p.status();
    default: return bios_timeout;
    }
}

const char* PosixBioscom::problem(int port) {
    if (port >= 0 && port < port_count) return ports_[port]->problem();
    std::snprintf(bad_port_text_, sizeof bad_port_text_, "COM%d finns inte (portarna \x84r 1 till 4)", port + 1);
    return bad_port_text_;
}

bool PosixBioscom::take_dropped(int port) { return port >= 0 && port < port_count && ports_[port]->take_dropped(); }

const char* PosixBioscom::device(int port) {
    device_text_ = port >= 0 && port < port_count ? serial_device_path(port + 1) : std::string();
    return device_text_.c_str();
}
