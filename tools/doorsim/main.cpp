// doorsim: a door unit on a pty (or a serial device) for the foreground program to talk to.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "door/display.h"
#include "door/line.h"
#include "door/trace.h"
#include "tools/doorsim/keys.h"
#include "tools/doorsim/view.h"

namespace {

using door::Micros;

volatile sig_atomic_t quit_requested = 0;
volatile sig_atomic_t resized = 0;

void on_quit_signal(int) { quit_requested = 1; }
void on_resize(int) { resized = 1; }

Micros steady_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

Micros wall_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string clock_text(Micros wall) {
    std::time_t seconds = static_cast<std::time_t>(wall / 1'000'000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(wall / 1000 % 1000));
    return buf;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

speed_t speed_constant(unsigned baud) {
    switch (baud) {
    case 110: return B110;
    case 150: return B150;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    default: return B0;
    }
}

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

RawTerminal raw_terminal;
bool drawing = false;

void leave_terminal() {
    if (drawing) {
        write_all(STDOUT_FILENO, "\x1b[0m\x1b[?25h\x1b[?7h\r\n");
        drawing = false;
    }
    raw_terminal.leave();
}

void on_crash(int sig) {
    leave_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

struct Options {
    std::string device;      // a serial device instead of a pty
    std::string link;        // a symlink to the pty slave, for scripts
    unsigned baud = 0;       // pace both directions; 0 = as fast as the pty goes
    std::size_t buffer = 0;  // receive buffer with XOFF/XON; 0 = none
    bool trace = false;
    std::string trace_file;  // trace beside the picture
};

void usage(std::FILE* to) {
    std::fputs(
        "usage: doorsim [options]\n"
        "  A door unit for the foreground program: opens a pty, prints the path to put in\n"
        "  TAMBURO_COM1, draws the 4x20 display and sends the keypad code of each letter typed.\n"
        "  -d, --device PATH   use a serial device instead of a pty (a real line, a null modem)\n"
        "  -l, --link PATH     also make PATH a symbolic link to the pty (removed at the end)\n"
        "  -b, --baud N        pace both directions like a line of N bit/s (10 bits a byte);\n"
        "                      with --device, set the device to N bit/s instead\n"
        "  -B, --buffer N      receive buffer of N bytes: XOFF at 3/4 full, XON when drained\n"
        "  -t, --trace[=FILE]  print every received command on its own line with the time;\n"
        "                      alone it replaces the picture, with FILE it goes there beside it\n"
        "  -h, --help          this text\n"
        "  -V, --version       the version\n"
        "keys: letters a-z (no w) and \u00e5 \u00e4 \u00f6, space, Backspace (erase, code 13);\n"
        "      Ctrl-R then a number 0-255 and Enter sends that byte; Ctrl-C quits.\n",
        to);
}

std::optional<Options> parse_options(int argc, char** argv) {
    static const option long_options[] = {
        {"device", required_argument, nullptr, 'd'}, {"link", required_argument, nullptr, 'l'},
        {"baud", required_argument, nullptr, 'b'},   {"buffer", required_argument, nullptr, 'B'},
        {"trace", optional_argument, nullptr, 't'},  {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0},
    };
    Options o;
    int c;
    while ((c = getopt_long(argc, argv, "d:l:b:B:thV", long_options, nullptr)) != -1) {
        char* end = nullptr;
        switch (c) {
        case 'd': o.device = optarg; break;
        case 'l': o.link = optarg; break;
        case 'b':
            o.baud = static_cast<unsigned>(std::strtoul(optarg, &end, 10));
            if (*end || o.baud == 0 || o.baud > 1'000'000) {
                std::fprintf(stderr, "doorsim: --baud wants bits per second, not \"%s\"\n", optarg);
                return std::nullopt;
            }
            break;
        case 'B':
            o.buffer = std::strtoul(optarg, &end, 10);
            if (*end || o.buffer < 4 || o.buffer > 65536) {
                std::fprintf(stderr, "doorsim: --buffer wants a size from 4 to 65536 bytes\n");
                return std::nullopt;
            }
            break;
        case 't':
            o.trace = true;
            if (optarg) o.trace_file = optarg;
            break;
        case 'h': usage(stdout); std::exit(0);
        case 'V': std::printf("doorsim (tamburo) %s\n", TAMBURO_VERSION); std::exit(0);
        default: usage(stderr); return std::nullopt;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "doorsim: unexpected argument \"%s\"\n", argv[optind]);
        return std::nullopt;
    }
    if (!o.device.empty() && !o.link.empty()) {
        std::fprintf(stderr, "doorsim: --link names a pty; with --device there is none\n");
        return std::nullopt;
    }
    return o;
}

// The line: a pty master, whose slave the program at the other end opens, or a serial device.
// Like a real line, a pty keeps nothing for a program that is not there: the slave is not held
// open here, so the master hangs up while no program holds it, and what the program left unread
// is dropped when it goes.
class Line {
public:
    bool open_pty() {
        pty_ = true;
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) return fail("cannot open a pty");
        const char* name = ptsname(fd_);
        if (!name) return fail("no name for the pty");
        path_ = name;
        // Opened once to be set raw: the pty keeps its settings for every program that opens it.
        int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (slave < 0) return fail("cannot open " + path_);
        termios t{};
        if (tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
        ::close(slave);
        return nonblocking();
    }

    // Whether a program holds the line: on a pty, whether anybody has the slave open (the master
    // hangs up while nobody has); a device is taken as held.
    bool held() const {
        if (!pty_ || fd_ < 0) return fd_ >= 0;
        pollfd p{fd_, 0, 0};
        return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
    }

    // What the program that went did not read: gone with it.
    void drop_unread() {
        if (!pty_) return;
        int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (slave < 0) return;
        tcflush(slave, TCIFLUSH);
        ::close(slave);
    }

    bool open_device(const std::string& path, unsigned baud) {
        path_ = path;
        baud_ = baud;
        return reopen_device();
    }

    bool reopen_device() {
        fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return fail("cannot open " + path_);
        termios t{};
        if (tcgetattr(fd_, &t) != 0) return fail(path_ + " is no terminal");
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (baud_ != 0) {
            speed_t s = speed_constant(baud_);
            if (s == B0) {
                errno = EINVAL;
                return fail("no such speed for a device: " + std::to_string(baud_));
            }
            cfsetispeed(&t, s);
            cfsetospeed(&t, s);
        }
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return fail("cannot set up " + path_);
        return true;
    }

    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    ~Line() { drop(); }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    bool is_device() const { return !pty_; }

private:
    bool nonblocking() {
        int flags = fcntl(fd_, F_GETFL);
        if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return fail("cannot set up the pty");
        return true;
    }
    bool fail(const std::string& what) {
        error_ = what + ": " + std::strerror(errno);
        drop();
        return false;
    }

    int fd_ = -1;
    bool pty_ = false;
    unsigned baud_ = 0;
    std::string path_;
    std::string error_;
};

class Simulator {
public:
    Simulator(const Options& o, Line& line)
        : options_(o),
          line_(line),
          // A real device is paced by its own hardware.
          rx_(line.is_device() ? 0 : o.baud, o.buffer),
          tx_(line.is_device() ? 0 : o.baud),
          trace_([this](Micros at, const std::string& text) { trace_line(at, text); }) {}

    int run();

private:
    void trace_line(Micros wall, const std::string& text);
    void note(const std::string& text) { trace_line(wall_now(), text); }
    Micros wall_now() const { return wall_start_ + (steady_us() - steady_start_); }
    void note_end();
    void read_line();
    void read_keys();
    void deliver(Micros now);
    void send(Micros now);
    void lose_line(const char* why);
    void look_at_holder();
    void draw(Micros now);
    int poll_timeout(Micros now) const;

    const Options& options_;
    Line& line_;
    door::Display display_;
    door::ReceiveLine rx_;
    door::PacedLine tx_;
    door::Trace trace_;
    door::KeyInput keys_;
    std::FILE* trace_out_ = nullptr;
    bool keys_open_ = true;
    std::string unsent_;
    Micros steady_start_ = steady_us();
    Micros wall_start_ = wall_us();
    Micros last_rx_ = 0;
    Micros bell_until_ = 0;
    Micros next_draw_ = 0;
    Micros next_reopen_ = 0;
    Micros notice_until_ = 0;
    std::string notice_;
    bool dirty_ = true;
    int bells_seen_ = 0;
    std::uint64_t bytes_sent_ = 0;
    bool held_ = false;          // a program holds the line: what is typed goes to it
    std::uint64_t dropped_ = 0;  // bytes typed while none did
};

void Simulator::trace_line(Micros wall, const std::string& text) {
    if (!trace_out_) return;
    std::fprintf(trace_out_, "%s  %s\n", clock_text(wall).c_str(), text.c_str());
    std::fflush(trace_out_);
}

// What the display shows when doorsim ends, and how the line went: the trace's last word.
void Simulator::note_end() {
    note("end: received " + std::to_string(display_.bytes_received()) + " bytes, unknown " +
         std::to_string(display_.unknown_bytes()) + ", XOFF " + std::to_string(rx_.xoffs()) + ", XON " +
         std::to_string(rx_.xons()) + ", taken in after XOFF " + std::to_string(rx_.late_bytes()) +
         ", light " + (display_.backlight() ? "on" : "off"));
    for (int row = 1; row <= door::Display::rows; ++row)
        note("display row " + std::to_string(row) + " |" + display_.row_text(row) + "|");
}

void Simulator::look_at_holder() {
    bool held = line_.held();
    if (held == held_) return;
    held_ = held;
    dirty_ = true;
    // A device's loss and return are noted where they happen.
    if (held) {
        if (!line_.is_device()) note("line held by a program");
        return;
    }
    if (!line_.is_device()) note("line held by no program: keys typed now are dropped");
    // Nothing waits for the next program: neither what this one left unread nor what was on
    // its way to it.
    line_.drop_unread();
    std::string due;
    tx_.take_arrived(std::numeric_limits<Micros>::max(), due);
    dropped_ += due.size() + unsent_.size();
    unsent_.clear();
}

void Simulator::lose_line(const char* why) {
    if (!line_.is_device()) {
        // The program at the other end went (EIO): the line waits for the next one.
        if (errno == EIO || !line_.held()) {
            look_at_holder();
            return;
        }
        std::fprintf(stderr, "doorsim: the pty failed: %s\n", why);
        quit_requested = 1;
        return;
    }
    note(std::string("line lost (") + why + "); trying to reopen " + line_.path());
    line_.drop();
    next_reopen_ = steady_us() + 1'000'000;
    dirty_ = true;
}

void Simulator::read_line() {
    std::size_t room = std::min<std::size_t>(rx_.room(), 4096);
    if (room == 0) return;
    char buf[4096];
    ssize_t n = ::read(line_.fd(), buf, room);
    if (n > 0) {
        rx_.arrive(std::string_view(buf, static_cast<std::size_t>(n)), steady_us());
        if (auto flow = rx_.take_flow_byte()) {
            tx_.push_front(*flow, steady_us());
            note("-> XOFF (receive buffer " + std::to_string(rx_.buffered()) + " of " +
                 std::to_string(rx_.capacity()) + ")");
        }
        dirty_ = true;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        lose_line(n == 0 ? "end of file" : std::strerror(errno));
    }
}

void Simulator::deliver(Micros now) {
    std::string arrived;
    rx_.deliver(now, arrived);
    if (!arrived.empty()) {
        display_.feed(arrived);
        trace_.feed(arrived, wall_now());
        last_rx_ = now;
        dirty_ = true;
    } else if (now - last_rx_ > 30'000) {
        trace_.flush();  // the line went quiet: the text so far is one line
    }
    if (auto flow = rx_.take_flow_byte()) {
        tx_.push_front(*flow, now);
        note(*flow == door::xon ? "-> XON (receive buffer drained)" : "-> XOFF");
        dirty_ = true;
    }
    if (display_.bells() != bells_seen_) {
        bells_seen_ = display_.bells();
        bell_until_ = now + 600'000;
        if (drawing) write_all(STDOUT_FILENO, "\a");
        dirty_ = true;
    }
}

void Simulator::read_keys() {
    char buf[256];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        keys_open_ = false;  // a script's input ended: the line goes on by itself
        return;
    }
    if (n < 0) return;
    for (const door::KeyAction& a : keys_.feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
        switch (a.kind) {
        case door::KeyAction::quit: quit_requested = 1; break;
        case door::KeyAction::send: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02X", a.byte);
            std::string key = a.text == "raw" ? std::string("raw byte ") + std::to_string(a.byte) : "key " + a.text;
            std::string what = key + " (" + hex + ")";
            if (!held_) {
                // A line nobody listens to keeps nothing.
                ++dropped_;
                const char* why = line_.fd() < 0 ? "line lost" : "no program";
                note("-> " + what + " dropped: " + (line_.fd() < 0 ? "the line is lost" : "no program holds the line"));
                notice_ = std::string(why) + ": " + key + " dropped";
                notice_until_ = steady_us() + 2'000'000;
                break;
            }
            tx_.push(std::string(1, static_cast<char>(a.byte)), steady_us());
            note("-> " + what);
            break;
        }
        case door::KeyAction::notice:
            note(a.text);  // a trace read later shows the key that sent nothing
            notice_ = a.text;
            notice_until_ = steady_us() + 2'000'000;
            break;
        }
    }
    dirty_ = true;
}

void Simulator::send(Micros now) {
    std::string due;
    tx_.take_arrived(now, due);
    if (!held_) {
        dropped_ += due.size();  // XON or XOFF for a program that is not there
        return;
    }
    // What the program does not take at once waits here; beyond a screenful it is dropped
    // rather than kept forever.
    if (unsent_.size() + due.size() <= 4096) unsent_ += due;
    bytes_sent_ += due.size();
    if (unsent_.empty() || line_.fd() < 0) return;
    ssize_t n = ::write(line_.fd(), unsent_.data(), unsent_.size());
    if (n > 0) unsent_.erase(0, static_cast<std::size_t>(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR) lose_line(std::strerror(errno));
}

void Simulator::draw(Micros now) {
    if (!drawing || now < next_draw_ || (!dirty_ && !resized)) return;
    if (resized) {
        resized = 0;
        write_all(STDOUT_FILENO, "\x1b[2J");
    }
    door::ViewStatus status;
    status.device = "TAMBURO_COM1=" + line_.path() +
                    (line_.fd() < 0 ? "  (line lost)" : !held_ ? "  (no program)" : "");
    status.bell_ringing = now < bell_until_;
    std::string line = options_.baud ? std::to_string(options_.baud) + " bit/s" : std::string("unpaced");
    if (rx_.capacity()) {
        line += "  buffer " + std::to_string(rx_.buffered()) + "/" + std::to_string(rx_.capacity());
        line += rx_.holding() ? "  XOFF" : "";
        status.flow = "sent XOFF " + std::to_string(rx_.xoffs()) + ", XON " + std::to_string(rx_.xons());
    }
    status.line = line;
    status.counters = "in " + std::to_string(display_.bytes_received()) + "  out " +
                      std::to_string(bytes_sent_) + "  unknown " + std::to_string(display_.unknown_bytes());
    if (dropped_) status.counters += "  dropped " + std::to_string(dropped_);
    if (keys_.entering_raw()) status.prompt = keys_.prompt();
    else if (now < notice_until_) status.prompt = notice_;
    else status.prompt = "^R raw byte  ^C quit  Bksp erase";

    // No line feed after the last line: in a pane just tall enough it would scroll the top away.
    std::string out = "\x1b[?25l\x1b[H";
    const char* separator = "";
    for (const std::string& l : door::render_view(display_, status, true)) {
        out += separator + l + "\x1b[K";
        separator = "\r\n";
    }
    out += "\x1b[J";
    write_all(STDOUT_FILENO, out);
    dirty_ = false;
    next_draw_ = now + 20'000;
}

int Simulator::poll_timeout(Micros now) const {
    Micros wait = 50'000;  // redraws of the bell, notices and the trace's quiet-line check
    if (auto t = rx_.next_delivery()) wait = std::min(wait, *t - now);
    if (auto t = tx_.next_arrival()) wait = std::min(wait, *t - now);
    if (dirty_ && drawing) wait = std::min(wait, next_draw_ - now);
    if (line_.fd() < 0) wait = std::min(wait, next_reopen_ - now);
    if (wait <= 0) return 0;
    return static_cast<int>((wait + 999) / 1000);
}

int Simulator::run() {
    if (options_.trace) {
        trace_out_ = options_.trace_file.empty() ? stdout : std::fopen(options_.trace_file.c_str(), "a");
        if (!trace_out_) {
            std::fprintf(stderr, "doorsim: cannot write %s: %s\n", options_.trace_file.c_str(), std::strerror(errno));
            return 1;
        }
    }
    note("doorsim on " + line_.path());
    while (!quit_requested) {
        Micros now = steady_us();
        if (line_.fd() < 0 && now >= next_reopen_) {
            if (line_.reopen_device()) note("line back: " + line_.path());
            else next_reopen_ = now + 1'000'000;
            dirty_ = true;
        }
        look_at_holder();
        deliver(now);
        send(now);
        draw(now);

        pollfd fds[2] = {};
        // A pty nobody holds hangs up at every look: it is looked at again on the loop's timer.
        fds[0].fd = held_ ? line_.fd() : -1;
        fds[0].events = static_cast<short>((rx_.room() > 0 ? POLLIN : 0) | (unsent_.empty() ? 0 : POLLOUT));
        fds[1].fd = keys_open_ ? STDIN_FILENO : -1;
        fds[1].events = POLLIN;
        int ready = ::poll(fds, 2, poll_timeout(now));
        if (ready < 0) continue;  // a signal: the loop looks at the flags
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (fds[0].revents & POLLIN) read_line();
            else if (!line_.is_device()) look_at_holder();
            else lose_line("hang-up");
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) read_keys();
    }
    trace_.flush();
    note_end();
    if (trace_out_ && trace_out_ != stdout) std::fclose(trace_out_);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options = parse_options(argc, argv);
    if (!options) return 2;

    Line line;
    bool opened = options->device.empty() ? line.open_pty() : line.open_device(options->device, options->baud);
    if (!opened) {
        std::fprintf(stderr, "doorsim: %s\n", line.error().c_str());
        return 1;
    }
    if (!options->link.empty()) {
        struct stat st {};
        if (lstat(options->link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(options->link.c_str());
        if (symlink(line.path().c_str(), options->link.c_str()) != 0) {
            std::fprintf(stderr, "doorsim: cannot link %s: %s\n", options->link.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::printf("TAMBURO_COM1=%s\n", line.path().c_str());
    std::fflush(stdout);

    struct sigaction quit {};
    quit.sa_handler = on_quit_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &quit, nullptr);
    signal(SIGPIPE, SIG_IGN);

    drawing = !options->trace || !options->trace_file.empty();
    if (drawing) {
        if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || !raw_terminal.enter(STDIN_FILENO)) {
            std::fprintf(stderr, "doorsim: the picture needs a terminal (or use --trace)\n");
            drawing = false;
            if (!options->link.empty()) ::unlink(options->link.c_str());
            return 1;
        }
        struct sigaction winch {};
        winch.sa_handler = on_resize;
        sigaction(SIGWINCH, &winch, nullptr);
        for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE}) signal(sig, on_crash);
        std::atexit(leave_terminal);
        write_all(STDOUT_FILENO, "\x1b[?7l\x1b[2J");
    }
    Simulator simulator(*options, line);
    int status = simulator.run();

    leave_terminal();
    if (!options->link.empty()) ::unlink(options->link.c_str());
    return status;
}
