// doorsim: a door unit on a pty (or a serial device) for the foreground program to talk to.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "tools/doorsim/line.h"
#include "tools/doorsim/options.h"
#include "tools/doorsim/terminal.h"
#include "tools/doorsim/view.h"

namespace {

using door::drawing;
using door::Line;
using door::Micros;
using door::Options;
using door::raw_terminal;
using door::write_all;

// The signal handlers do nothing but set these flags; the real work waits for the loop in run(),
// whose poll() a signal interrupts. The type is one that a handler may write while the main code
// reads it.
volatile sig_atomic_t quit_requested = 0;
volatile sig_atomic_t resized = 0;

void on_quit_signal(int) { quit_requested = 1; }
void on_resize(int) { resized = 1; }

// The clock for all pacing, deadlines and timeouts: it never goes back, even when the system time
// is set.
Micros steady_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

Micros wall_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Local time of day with milliseconds. Dividing by 1000 and taking the remainder by 1000 leaves
// the milliseconds within the second: 1'234'567 us is second 1 and ".234".
std::string clock_text(Micros wall) {
    std::time_t seconds = static_cast<std::time_t>(wall / 1'000'000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(wall / 1000 % 1000));
    return buf;
}

// The simulated unit as one single-threaded loop. Bytes from the program go through read_line()
// into rx_, and deliver() passes them on to the display and the trace when they are due. Typed
// keys go through read_keys() into tx_, and send() writes them when their time has come. Anything
// that changes the picture sets dirty_, and draw() does the rest.
class Simulator {
public:
    // Both references are kept, so the options and the line must outlive this object. The trace's
    // callback holds `this`, so the object must also stay where it was built.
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
    // Wall time is read once at the start and advanced by the steady clock, so the times in a
    // trace never run backwards when the system time is changed. Started at 12:00:00 and asked 5 s
    // later, it gives 12:00:05 whatever happened to the clock in between.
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
    // Bytes that have left tx_ but that write() has not yet taken.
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
    // Flushed line by line, so that a reader following the file or pipe sees each event as it
    // happens.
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

// Acts only on a change between held and not held, so it can be called on every pass and again
// after a hang-up. It is the one place that sets held_, which read_keys(), send() and run() rely
// on.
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
    // Asking for what has arrived by the largest possible time empties the queue, whatever the
    // pacing would still have held back. With 2 bytes queued here and 3 in unsent_, dropped_ grows
    // by 5.
    tx_.take_arrived(std::numeric_limits<Micros>::max(), due);
    dropped_ += due.size() + unsent_.size();
    unsent_.clear();
}

// The two kinds of line end differently. A pty stays open and waits for another program, and only
// a failure that is not a hang-up stops the loop; a device is closed and tried again later. The
// pty branch looks at errno as the failed call left it, so nothing that could change errno belongs
// before that test.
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
    // run() makes the first attempt to reopen a second from now, and after each failure waits
    // another second.
    next_reopen_ = steady_us() + 1'000'000;
    dirty_ = true;
}

// Reads no more than the receive buffer has room for; the rest stays in the kernel until deliver()
// has made space.
void Simulator::read_line() {
    std::size_t room = std::min<std::size_t>(rx_.room(), 4096);
    // A read of zero bytes would return 0 and be taken below for the end of the line.
    if (room == 0) return;
    char buf[4096];
    ssize_t n = ::read(line_.fd(), buf, room);
    if (n > 0) {
        rx_.arrive(std::string_view(buf, static_cast<std::size_t>(n)), steady_us());
        if (auto flow = rx_.take_flow_byte()) {
            // The flow byte goes ahead of any keys still queued: the program has to hear it soon,
            // before it sends much more.
            tx_.push_front(*flow, steady_us());
            note("-> XOFF (receive buffer " + std::to_string(rx_.buffered()) + " of " +
                 std::to_string(rx_.capacity()) + ")");
        }
        dirty_ = true;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        lose_line(n == 0 ? "end of file" : std::strerror(errno));
    }
}

// Moves on what the simulated line has finished carrying by `now`. The display and the trace are
// fed the same bytes, so the picture and the trace agree.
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
    // Taking bytes out can drain the buffer far enough for an XON, so the flow byte is asked for
    // after the delivery and not before it.
    if (auto flow = rx_.take_flow_byte()) {
        tx_.push_front(*flow, now);
        note(*flow == door::xon ? "-> XON (receive buffer drained)" : "-> XOFF");
        dirty_ = true;
    }
    // Bells are noticed by comparing counts, so several in one delivery give a single beep. The
    // BELL sign is good for 600 ms from then.
    if (display_.bells() != bells_seen_) {
        bells_seen_ = display_.bells();
        bell_until_ = now + 600'000;
        if (drawing) write_all(STDOUT_FILENO, "\a");
        dirty_ = true;
    }
}

// Turns typed bytes into actions. One read may hold several keys, and they are handled in order;
// after a quit the remaining ones are still handled, as the loop ends only at its next test.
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
            // The trace shows both forms of the byte: 13 entered by number gives "raw byte 13
            // (0D)".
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
            // The byte only joins the queue here; send() writes it once tx_ says it has arrived.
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

// The queue is emptied of due bytes even when nobody holds the line, so that old flow bytes do not
// reach the next program.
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
    // A short write keeps the tail: if 4 of 10 bytes are taken, 6 stay in front, and run() asks
    // poll() for POLLOUT until they are gone.
    if (n > 0) unsent_.erase(0, static_cast<std::size_t>(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR) lose_line(std::strerror(errno));
}

// Draws at most once every 20 ms. A change that comes sooner leaves dirty_ set, and poll_timeout()
// wakes the loop when the next picture is allowed.
void Simulator::draw(Micros now) {
    if (!drawing || now < next_draw_ || (!dirty_ && !resized)) return;
    if (resized) {
        // Cleared before drawing, so that a resize during the drawing is seen on the next pass.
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
    // The bottom line goes first to a raw byte being entered, then to a notice that is still
    // fresh, then to the key help.
    if (keys_.entering_raw()) status.prompt = keys_.prompt();
    else if (now < notice_until_) status.prompt = notice_;
    else status.prompt = "^R raw byte  ^C quit  Bksp erase";

    // No line feed after the last line: in a pane just tall enough it would scroll the top away.
    std::string out = "\x1b[?25l\x1b[H";
    // The picture is written over the old one from the top left corner, and each line erases only
    // what is left to its right. Clearing the screen first would make it flicker.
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

// How long poll() may sleep: until the earliest thing the loop has to do, and at most 50 ms. A
// deadline already past gives 0.
int Simulator::poll_timeout(Micros now) const {
    Micros wait = 50'000;  // redraws of the bell, notices and the trace's quiet-line check
    if (auto t = rx_.next_delivery()) wait = std::min(wait, *t - now);
    if (auto t = tx_.next_arrival()) wait = std::min(wait, *t - now);
    if (dirty_ && drawing) wait = std::min(wait, next_draw_ - now);
    if (line_.fd() < 0) wait = std::min(wait, next_reopen_ - now);
    if (wait <= 0) return 0;
    // Rounded up to whole milliseconds: 1500 us gives 2. Rounded down, a wait of 400 us would
    // become 0 and the loop would spin until the deadline.
    return static_cast<int>((wait + 999) / 1000);
}

// Runs until a quit is asked for, and returns the exit status: 1 if the trace file cannot be
// opened, otherwise 0.
int Simulator::run() {
    if (options_.trace) {
        // A trace file is opened for appending, so earlier runs stay in it.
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
        // The order matters. The holder is settled first because send() depends on held_;
        // deliver() may queue an XON that send() can then take in the same pass; the picture comes
        // last and shows the result.
        look_at_holder();
        deliver(now);
        send(now);
        draw(now);

        pollfd fds[2] = {};
        // A pty nobody holds hangs up at every look: it is looked at again on the loop's timer.
        fds[0].fd = held_ ? line_.fd() : -1;
        // POLLIN is asked for only while there is room, and POLLOUT only while something waits.
        // Otherwise poll() would return at once on a condition the loop cannot act on, and the
        // loop would spin.
        fds[0].events = static_cast<short>((rx_.room() > 0 ? POLLIN : 0) | (unsent_.empty() ? 0 : POLLOUT));
        // poll() skips a negative descriptor, so an input that has ended no longer wakes the loop.
        fds[1].fd = keys_open_ ? STDIN_FILENO : -1;
        fds[1].events = POLLIN;
        int ready = ::poll(fds, 2, poll_timeout(now));
        if (ready < 0) continue;  // a signal: the loop looks at the flags
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Data goes before a hang-up: when both are reported, what the other end wrote last is
            // read first.
            if (fds[0].revents & POLLIN) read_line();
            else if (!line_.is_device()) look_at_holder();
            else lose_line("hang-up");
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) read_keys();
    }
    // Flushed before the closing notes, so that text still being gathered stands ahead of them.
    trace_.flush();
    note_end();
    if (trace_out_ && trace_out_ != stdout) std::fclose(trace_out_);
    return 0;
}

}  // namespace

// Exit status 2 means a bad command line, 1 that something could not be opened or set up, and 0 a
// normal end.
int main(int argc, char** argv) {
    std::optional<Options> options = door::parse_options(argc, argv);
    if (!options) return 2;

    Line line;
    bool opened = options->device.empty() ? line.open_pty() : line.open_device(options->device, options->baud);
    if (!opened) {
        std::fprintf(stderr, "doorsim: %s\n", line.error().c_str());
        return 1;
    }
    if (!options->link.empty()) {
        struct stat st {};
        // lstat() looks at the link itself, even one whose target is gone. Only a symbolic link is
        // replaced; an ordinary file of that name stays, and symlink() then fails with a message.
        if (lstat(options->link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(options->link.c_str());
        if (symlink(line.path().c_str(), options->link.c_str()) != 0) {
            std::fprintf(stderr, "doorsim: cannot link %s: %s\n", options->link.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::printf("TAMBURO_COM1=%s\n", line.path().c_str());
    // Into a pipe stdout is buffered, and a script waiting for the path would not see it yet.
    std::fflush(stdout);

    struct sigaction quit {};
    quit.sa_handler = on_quit_signal;
    // In the raw terminal Ctrl-C is an ordinary byte and reaches read_keys(); these handlers serve
    // signals sent from outside and the runs that only trace.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &quit, nullptr);
    // Writing to a pipe whose reader has gone then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // The picture and a trace on stdout would overwrite each other, so a trace without a file
    // turns the picture off.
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
        for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE}) signal(sig, door::on_crash);
        // Covers an exit() from anywhere. After the ordinary call at the end of main() this one
        // finds `drawing` false and writes nothing more.
        std::atexit(door::leave_terminal);
        // Automatic wrapping is turned off so that a line wider than the pane is cut and does not
        // push the picture down; leave_terminal() turns it on again.
        write_all(STDOUT_FILENO, "\x1b[?7l\x1b[2J");
    }
    Simulator simulator(*options, line);
    int status = simulator.run();

    door::leave_terminal();
    if (!options->link.empty()) ::unlink(options->link.c_str());
    return status;
}
