// The console on the user's terminal: drawing the cell screen, reading and decoding keys.
#include "platform/posix_console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "pc/cp437.h"

namespace {

constexpr std::uint8_t default_attr = 0x07;
constexpr int esc_key = 27;

std::int64_t monotonic_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
}

// DOS colour numbers (blue first) to ANSI ones (red first).
constexpr int ansi_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

bool blank(const Cell& c) { return (c.ch == ' ' || c.ch == 0) && c.attr == default_attr; }

// The least a terminal must show: every column, and 24 rows (the notices at the foot stand on
// the last row the terminal has).
constexpr int needed_columns = 80;
constexpr int needed_rows = 24;

// Text broken into rows of at most `width` between words; a longer word is cut.
std::vector<std::string> break_between_words(const std::string& text, int width) {
    std::vector<std::string> rows;
    std::size_t from = 0;
    const std::size_t w = static_cast<std::size_t>(std::max(width, 1));
    while (from < text.size()) {
        while (from < text.size() && text[from] == ' ') ++from;
        if (from >= text.size()) break;
        std::size_t take = std::min(w, text.size() - from);
        std::size_t next = from + take;
        if (from + take < text.size()) {
            std::size_t space = text.rfind(' ', from + w);
            if (space != std::string::npos && space > from) {
                take = space - from;
                next = space + 1;
            }
        }
        rows.push_back(text.substr(from, take));
        from = next;
    }
    return rows;
}

}  // namespace

PosixConsole::PosixConsole(int input_fd, int output_fd, Terminal terminal)
    : input_fd_(input_fd), output_fd_(output_fd), raw_(input_fd, terminal == Terminal::own, output_fd),
      lent_(terminal == Terminal::lent) {
    ends_delivered_ = end_requests();
    raw_.set_leaving([](void* self) { static_cast<PosixConsole*>(self)->finish(); }, this);
    query_size();
    take_resize();     // a change before now is covered by the size just read
    take_continued();  // and so is a stop before now
    screen_.set_listener(this);
    if (!lent_) {
        redraw();
        show();
    }
    event_pump().add(this);
    wake_fd_ = signal_wake_fd();
    if (wake_fd_ >= 0) event_pump().watch_wakes(wake_fd_);
}

PosixConsole::~PosixConsole() {
    finish();
    event_pump().remove(this);
}

void PosixConsole::finish() {
    if (finished_) return;
    finished_ = true;
    if (lent_) {
        // The owner puts its own screen back; every drawing has gone out already.
        restore_title();
        flush();
        leave_pump();
        raw_.restore();
        return;
    }
    int last = screen_.wherey();
    for (int y = ScreenModel::rows; y > last; --y) {
        bool used = false;
        for (int x = 1; x <= ScreenModel::columns && !used; ++x) used = !blank(screen_.cell(x, y));
        if (used) last = y;
    }
    // From column 1 of the last used row a CR LF goes one row down, scrolling at the bottom.
    // What the size notice covered (the closing message, say) is shown in its place.
    if (size_notice_top_ > 0) {
        size_notice_.clear();
        size_notice_top_ = 0;
        redraw_owed_ = true;
    }
    if (redraw_owed_) redraw();
    move_to(1, std::min(last, rows_));
    set_attribute(default_attr);
    append("\r\n", 2);
    restore_title();
    flush();
    leave_pump();
    raw_.restore();
}

// Before the guard closes the signals' wake descriptor, whose number may then be reused.
void PosixConsole::leave_pump() {
    event_pump().remove(this);
    if (wake_fd_ >= 0 && event_pump().wake_fd() == wake_fd_) event_pump().watch_wakes(-1);
    wake_fd_ = -1;
}

// Console operations change the model; the listener draws into the buffer, which goes out when
// the pass ends or the program waits. A lent terminal's owner draws between the copy's writes,
// so there every operation goes out at once.

void PosixConsole::gotoxy(int x, int y) {
    screen_.gotoxy(x, y);
    drawn();
}

void PosixConsole::clrscr() {
    screen_.clrscr();
    drawn();
}

void PosixConsole::print(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) screen_.print(static_cast<std::uint8_t>(text[i]));
    drawn();
}

void PosixConsole::put_glyph(std::uint8_t ch) {
    screen_.put_glyph(ch);
    drawn();
}

void PosixConsole::put_glyphs(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) screen_.put_glyph(static_cast<std::uint8_t>(text[i]));
    drawn();
}

bool PosixConsole::gettext(int left, int top, int right, int bottom, void* dest) {
    return screen_.gettext(left, top, right, bottom, dest);
}

bool PosixConsole::puttext(int left, int top, int right, int bottom, const void* source) {
    bool ok = screen_.puttext(left, top, right, bottom, source);
    drawn();
    return ok;
}

int PosixConsole::run_command(const char* command) {
    set_attribute(default_attr);
    show();
    // A lone ESC waiting out its time is the ESC key; half a sequence is dropped. Keys already
    // decoded stay for after the command; what still waits in the terminal is the command's.
    decoder_.expire(std::numeric_limits<std::int64_t>::max());
    raw_.suspend();
    int status = std::system(command);
    raw_.resume();
    backlog_ = 0;
    term_x_ = term_y_ = 0;
    term_attr_ = -1;
    query_size();
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PosixConsole::set_title(const char* text) {
    if (finished_) return;
    static constexpr char push[] = "\x1b[22;0t";
    if (!title_pushed_) append(push, sizeof push - 1);
    title_pushed_ = true;
    append("\x1b]2;", 4);
    // Every byte as its glyph: no control of the text's (a device's name) reaches the terminal.
    for (const char* c = text; *c; ++c) {
        char glyph[4];
        append(glyph, cp437::to_utf8(static_cast<std::uint8_t>(*c), glyph));
    }
    append("\a", 1);
    drawn();
}

void PosixConsole::restore_title() {
    static constexpr char pop[] = "\x1b[23;0t";
    if (title_pushed_) append(pop, sizeof pop - 1);
    title_pushed_ = false;
}

// Keys.

bool PosixConsole::end_request_waiting() const {
    return ends_delivered_ < end_requests() || (input_ == Input::gone && !hang_up_delivered_);
}

// A lone ESC becomes the ESC key once esc_wait_ms pass without a further byte. Bytes that wait
// in the terminal's buffer (for room in the decoder) did come in time: the wait is not over.
void PosixConsole::settle_keys() {
    // The common case, no half-read sequence: nothing waits on time and the clock is not read.
    if (!decoder_.mid_sequence()) return;
    std::int64_t now = monotonic_ms();
    if (decoder_.due_in_ms(now) != 0) return;
    int waiting = 0;
    if (input_ == Input::open && ::ioctl(input_fd_, FIONREAD, &waiting) == 0 && waiting > 0) {
        backlog_ = static_cast<std::size_t>(waiting);
        return;
    }
    backlog_ = 0;
    decoder_.expire(now);
}

// One look without waiting: the screen's size, whatever the sources have ready, keys settled.
void PosixConsole::look_at_keyboard() {
    check_screen();
    event_pump().service();
    settle_keys();
}

// A loop that finds no key has nothing more to draw in its pass: what it drew goes out now.
bool PosixConsole::kbhit() {
    if (pending_scan_ >= 0) return true;
    look_at_keyboard();
    bool waiting = end_request_waiting() || decoder_.has_key();
    if (!waiting) show();
    return waiting;
}

bool PosixConsole::end_requested() {
    look_at_keyboard();
    return end_request_waiting() || decoder_.holds_esc();
}

// A lone ESC read just before the end is still a key: it is settled in its time first.
bool PosixConsole::failure_waiting() const {
    return input_ == Input::failed && !decoder_.mid_sequence();
}

bool PosixConsole::keyboard_failed() {
    return failure_waiting() && pending_scan_ < 0 && !decoder_.has_key() && !end_request_waiting();
}

bool PosixConsole::take_key(Key& key) {
    if (end_request_waiting()) {
        if (ends_delivered_ < end_requests())
            ++ends_delivered_;
        else
            hang_up_delivered_ = true;
        key = Key{esc_key, 0x01};
        return true;
    }
    if (auto k = decoder_.take()) {
        key = *k;
        return true;
    }
    return false;
}

void PosixConsole::feed_keys(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0) return;
    decoder_.feed(bytes, length, monotonic_ms());
}

int PosixConsole::getch() {
    if (pending_scan_ >= 0) {
        int scan = pending_scan_;
        pending_scan_ = -1;
        return scan;
    }
    Key key;
    while (!take_key(key)) {
        // A keyboard that is gone or has failed never gives another key; ESC is what lets the program end.
        if (input_ != Input::open) return esc_key;
        check_screen();
        event_pump().wait_for_input(1000);
        settle_keys();
    }
    if (key.extended()) pending_scan_ = key.scan;
    return key.ch;
}

// While the decoder is full the terminal is not even polled: its bytes wait, and a hang-up is
// seen once there is room again.
int PosixConsole::fd() const { return input_ == Input::open && decoder_.room() > 0 ? input_fd_ : -1; }

short PosixConsole::events() const { return POLLIN; }

void PosixConsole::ready(short revents) {
    bool ended = revents & (POLLERR | POLLNVAL);
    if (!ended && (revents & (POLLIN | POLLHUP))) {
        // As much as the terminal's buffer holds, so one read takes all that waits there.
        std::uint8_t bytes[4096];
        std::size_t asked = std::min(decoder_.room(), sizeof bytes);
        ssize_t n = 0;
        do n = ::read(input_fd_, bytes, asked);
        while (n < 0 && errno == EINTR);
        if (n > 0)
            take_in(bytes, static_cast<std::size_t>(n), asked);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            ended = true;  // readable yet nothing to read: polling it further would only spin
    }
    if (ended) input_ended();
}

void PosixConsole::take_in(const std::uint8_t* bytes, std::size_t length, std::size_t asked) {
    // What waited in the terminal's buffer carries on from the bytes before it, whenever it came.
    std::size_t early = std::min(backlog_, length);
    if (early > 0 || length == asked) {
        decoder_.feed(bytes, early, decoder_.last_byte_ms());
        // Timed as they come: the rest of a burst goes on from this read's time.
        decoder_.feed(bytes + early, length - early, monotonic_ms());
    } else {
        // A key or a few: the clock, cold after a quiet spell, only where a sequence is half read.
        decoder_.feed_timed_by(bytes, length, monotonic_ms);
    }
    // A read cut short by its size leaves the rest of the burst behind it.
    int waiting = 0;
    if (length == asked && ::ioctl(input_fd_, FIONREAD, &waiting) == 0 && waiting > 0)
        backlog_ = static_cast<std::size_t>(waiting);
    else
        backlog_ = 0;
}

// The terminal is gone when its screen side has hung up as well (a window closed, a line
// dropped): the program ends in order, as on a hang-up signal. An input that ends while the
// screen is still there is a keyboard that failed.
void PosixConsole::input_ended() {
    pollfd screen_side{output_fd_, 0, 0};
    bool screen_gone = ::poll(&screen_side, 1, 0) == 1 && (screen_side.revents & (POLLHUP | POLLERR | POLLNVAL));
    input_ = screen_gone ? Input::gone : Input::failed;
    backlog_ = 0;
}

int PosixConsole::due_in_ms() const {
    // A new size is drawn as it comes, in a pause too (a banner's second): tick() draws it.
    if (!finished_ && resize_waiting()) return 0;
    // The rest of a burst waits in the terminal's buffer for room: nothing to time meanwhile.
    if (backlog_ > 0 && decoder_.room() == 0) return -1;
    if (!decoder_.mid_sequence()) return -1;
    return decoder_.due_in_ms(monotonic_ms());
}

void PosixConsole::tick() {
    if (!finished_ && resize_waiting()) {
        check_screen();
        show();
        size_news_ = true;
    }
    settle_keys();
}

// A keyboard that failed is news for the loop too: its poll reports it. So is a new size of the
// terminal, which the next look draws for (the notices at the foot move with the last row), on a
// lent terminal too (its owner passes the signal on), and a continue after a stop: the loop's
// next look at the keyboard draws the screen again, and it must not wait for a key to do so.
bool PosixConsole::has_input() const {
    return pending_scan_ >= 0 || end_request_waiting() || decoder_.has_key() || failure_waiting() ||
           (!finished_ && (resize_waiting() || size_news_ || (!lent_ && continued_pending())));
}

void PosixConsole::next_pass() { show(); }

void PosixConsole::send_pending() { show(); }

// A borrower's pauses are its own to keep (a banner stays its second); only a request to end
// cuts them short there.
bool PosixConsole::cuts_pauses() const { return end_request_waiting() || (!lent_ && decoder_.holds_esc()); }

// Drawing.

void PosixConsole::query_size() {
    winsize size{};
    if (ioctl(output_fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        columns_ = size.ws_col;
        rows_ = size.ws_row;
    } else {
        columns_ = ScreenModel::columns;
        rows_ = ScreenModel::rows;
    }
    size_notice_.clear();
    size_notice_top_ = 0;
    if (columns_ >= needed_columns && rows_ >= needed_rows) return;
    // Code page 437, as everything on the screen: 0x84 is a-umlaut, 0x94 o-umlaut.
    const std::string text = "Terminalen \x84r " + std::to_string(columns_) + "x" + std::to_string(rows_) +
                             " tecken; programmet beh\x94ver minst " + std::to_string(needed_columns) + "x" +
                             std::to_string(needed_rows) + ".";
    size_notice_ = break_between_words(text, columns_);
    if (static_cast<int>(size_notice_.size()) > rows_) size_notice_.resize(static_cast<std::size_t>(rows_));
    size_notice_top_ = rows_ - static_cast<int>(size_notice_.size()) + 1;
}

void PosixConsole::draw_size_notice() {
    for (std::size_t i = 0; i < size_notice_.size(); ++i) {
        move_to(1, size_notice_top_ + static_cast<int>(i));
        set_attribute(default_attr);
        append("\x1b[2K", 4);
        for (char c : size_notice_[i]) {
            char glyph[4];
            append(glyph, cp437::to_utf8(static_cast<std::uint8_t>(c), glyph));
        }
        term_x_ = 0;  // where the terminal's cursor stands is not followed here
    }
}

// A new size, or the terminal taken back after a stop (the shell drew on it meanwhile): all of
// the screen again.
void PosixConsole::check_screen() {
    size_news_ = false;
    if (finished_) return;
    bool resized = take_resize();
    bool continued = take_continued();
    if (!resized && !continued) return;
    query_size();
    redraw();
}

void PosixConsole::redraw() {
    redraw_owed_ = false;
    // The clear begins with ESC, which also ends a sequence that a write that gave up cut short.
    static constexpr char clear[] = "\x1b[0m\x1b[H\x1b[2J";
    append(clear, sizeof clear - 1);
    term_x_ = term_y_ = 1;
    term_attr_ = default_attr;
    for (int y = 1; y <= std::min(rows_, ScreenModel::rows); ++y)
        for (int x = 1; x <= std::min(columns_, ScreenModel::columns); ++x)
            if (!blank(screen_.cell(x, y))) draw_cell(x, y, screen_.cell(x, y));
    draw_size_notice();
}

void PosixConsole::cell_changed(int x, int y, Cell cell) { draw_cell(x, y, cell); }

void PosixConsole::screen_changed() { redraw(); }

// show() places the cursor once the drawing goes out; nothing to do on every step.
void PosixConsole::cursor_moved(int, int) {}

// A pass that answers one side writes to the other first, as soon as it has something for it:
// a byte from the door that shows on the monitor is drawn there before the pass goes on (to
// queue the door's own echo, say), and what a key gives the door goes out before its echo on
// the monitor is drawn. Each side gets the same bytes in the same order as ever, only the
// awaited ones sooner; the rest of the pass gathers as before and goes out when it ends.
void PosixConsole::answer() {
    EventPump& pump = event_pump();
    const PumpSource* woke = pump.woken_by();
    if (!woke) {
        answered_wake_ = pump.wakes();
    } else if (woke == this) {
        // A key: what the pass has queued for the line so far, before any drawing of it.
        if (pump.send_pending_except(this)) answered_wake_ = pump.wakes();
    } else if (out_length_ > 0) {
        // The line: the first drawing, as it stands.
        answered_wake_ = pump.wakes();
        show();
    }
    // The look that the wake ended with has done its part.
    if (answered_wake_ == pump.wakes()) pump.wake_answered();
}

void PosixConsole::bell() { append("\a", 1); }

void PosixConsole::draw_cell(int x, int y, Cell cell) {
    if (x > columns_ || y > rows_ || (size_notice_top_ > 0 && y >= size_notice_top_)) return;
    move_to(x, y);
    set_attribute(cell.attr);
    char glyph[4];
    append(glyph, cp437::to_utf8(cell.ch, glyph));
    // In the last column the terminal holds a pending wrap, which terminals resolve differently.
    term_x_ = x < columns_ ? x + 1 : 0;
}

void PosixConsole::move_to(int x, int y) {
    if (x == term_x_ && y == term_y_) return;
    append("\x1b[", 2);
    append_number(y);
    append(";", 1);
    append_number(x);
    append("H", 1);
    term_x_ = x;
    term_y_ = y;
}

void PosixConsole::set_attribute(std::uint8_t attr) {
    if (attr == term_attr_) return;
    term_attr_ = attr;
    if (attr == default_attr) {
        // The terminal's own colours for the ordinary attribute, not a grey of ours.
        append("\x1b[0m", 4);
        return;
    }
    append("\x1b[0;", 4);
    append_number((attr & 0x08 ? 90 : 30) + ansi_colour[attr & 7]);
    append(";", 1);
    append_number(40 + ansi_colour[(attr >> 4) & 7]);
    if (attr & 0x80) append(";5", 2);
    append("m", 1);
}

void PosixConsole::show() {
    if (finished_) {
        out_length_ = 0;
        return;
    }
    if (redraw_owed_) redraw();
    move_to(std::min(screen_.wherex(), columns_), std::min(screen_.wherey(), rows_));
    flush();
}

void PosixConsole::append(const char* bytes, std::size_t length) {
    if (out_length_ + length > sizeof out_) flush();
    std::copy(bytes, bytes + length, out_ + out_length_);
    out_length_ += length;
}

void PosixConsole::append_number(int n) {
    char digits[12];
    int i = sizeof digits;
    do digits[--i] = static_cast<char>('0' + n % 10);
    while ((n /= 10) > 0);
    append(digits + i, sizeof digits - i);
}

void PosixConsole::flush() {
    std::size_t written = 0;
    while (written < out_length_ && !output_dead_) {
        ssize_t n = ::write(output_fd_, out_ + written, out_length_ - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // A descriptor someone made non-blocking: wait for room, but not for ever.
            pollfd p{output_fd_, POLLOUT, 0};
            int ready = ::poll(&p, 1, 1000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                redraw_owed_ = true;
                break;
            }
        } else {
            // The terminal is gone (EIO after a hang-up): drawing stops, the program goes on.
            output_dead_ = true;
        }
    }
    out_length_ = 0;
}

