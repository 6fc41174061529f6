// The console on the user's terminal: drawing the cell screen, reading and decoding keys.
#include "posix_console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "cp437.h"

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

}  // namespace

PosixConsole::PosixConsole(int input_fd, int output_fd, Terminal terminal)
    : input_fd_(input_fd), output_fd_(output_fd), raw_(input_fd, terminal == Terminal::own),
      lent_(terminal == Terminal::lent) {
    ends_at_start_ = ends_delivered_ = end_requests();
    raw_.set_leaving([](void* self) { static_cast<PosixConsole*>(self)->finish(); }, this);
    query_size();
    take_resize();  // a change before now is covered by the size just read
    screen_.set_listener(this);
    if (!lent_) {
        redraw();
        done();
    }
    event_pump().add(this);
}

PosixConsole::~PosixConsole() {
    finish();
    event_pump().remove(this);
}

void PosixConsole::finish() {
    if (finished_) return;
    finished_ = true;
    if (lent_) {
        // The owner puts its own screen back.
        flush();
        event_pump().remove(this);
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
    move_to(1, std::min(last, rows_));
    set_attribute(default_attr);
    append("\r\n", 2);
    flush();
    event_pump().remove(this);
    raw_.restore();
}

// Console operations: the model changes, the listener draws, done() writes it out.

void PosixConsole::gotoxy(int x, int y) {
    screen_.gotoxy(x, y);
    done();
}

void PosixConsole::clrscr() {
    screen_.clrscr();
    done();
}

void PosixConsole::print(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) screen_.print(static_cast<std::uint8_t>(text[i]));
    done();
}

void PosixConsole::put_glyph(std::uint8_t ch) {
    screen_.put_glyph(ch);
    done();
}

void PosixConsole::put_glyphs(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) screen_.put_glyph(static_cast<std::uint8_t>(text[i]));
    done();
}

bool PosixConsole::gettext(int left, int top, int right, int bottom, void* dest) {
    return screen_.gettext(left, top, right, bottom, dest);
}

bool PosixConsole::puttext(int left, int top, int right, int bottom, const void* source) {
    bool ok = screen_.puttext(left, top, right, bottom, source);
    done();
    return ok;
}

int PosixConsole::run_command(const char* command) {
    set_attribute(default_attr);
    done();
    raw_.suspend();
    int status = std::system(command);
    raw_.resume();
    // The command drew where it liked and may have read half a key sequence.
    decoder_.reset();
    pending_scan_ = -1;
    term_x_ = term_y_ = 0;
    term_attr_ = -1;
    query_size();
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keys.

// The ESC of an end request is offered again while the program runs on: a byte being sent at
// that moment consumes the first one, and the loop would then never see it.
bool PosixConsole::end_request_waiting() const {
    if (ends_delivered_ < end_requests() || (keyboard_gone_ && !hang_up_delivered_)) return true;
    return ending() && monotonic_ms() - last_end_ms_ >= end_repeat_ms;
}

void PosixConsole::settle_keys() { decoder_.expire(monotonic_ms()); }

// A terminal hands over keys in bursts (a paste, a fast typist over a slow link), all in one
// read. The display output of one key tests the keyboard and consumes what is waiting, as it
// must for a key pressed meanwhile; keys that came together with the one just taken are not
// "pressed meanwhile", so they stay hidden until the next pass of the loop or the next read.
bool PosixConsole::kbhit() {
    if (pending_scan_ >= 0) return true;
    check_resize();
    event_pump().service();
    settle_keys();
    return end_request_waiting() || (!held_ && decoder_.has_key());
}

bool PosixConsole::take_key(Key& key) {
    if (end_request_waiting()) {
        if (ends_delivered_ < end_requests())
            ++ends_delivered_;
        else if (keyboard_gone_ && !hang_up_delivered_)
            hang_up_delivered_ = true;
        last_end_ms_ = monotonic_ms();
        key = Key{esc_key, 0x01};
        return true;
    }
    if (auto k = decoder_.take()) {
        key = *k;
        held_ = decoder_.has_key();
        return true;
    }
    return false;
}

void PosixConsole::feed_keys(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0) return;
    decoder_.feed(bytes, length, monotonic_ms());
    held_ = false;
}

int PosixConsole::getch() {
    if (pending_scan_ >= 0) {
        int scan = pending_scan_;
        pending_scan_ = -1;
        return scan;
    }
    Key key;
    while (!take_key(key)) {
        // A keyboard that is gone never gives another key; ESC is what lets the program end.
        if (keyboard_gone_) return esc_key;
        check_resize();
        event_pump().wait_for_input(1000);
        settle_keys();
    }
    if (key.extended()) pending_scan_ = key.scan;
    return key.ch;
}

int PosixConsole::fd() const { return keyboard_gone_ ? -1 : input_fd_; }

short PosixConsole::events() const { return POLLIN; }

void PosixConsole::ready(short revents) {
    std::uint8_t bytes[256];
    ssize_t n = 0;
    if (revents & POLLIN) {
        do n = ::read(input_fd_, bytes, sizeof bytes);
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            decoder_.feed(bytes, static_cast<std::size_t>(n), monotonic_ms());
            held_ = false;
        }
    }
    // Readable yet nothing to read is the end of the input (a hung-up terminal, a file at its
    // end); polling it further would only spin.
    bool hung_up = (n < 0 && errno == EIO) || (revents & (POLLERR | POLLNVAL)) ||
                   ((revents & (POLLIN | POLLHUP)) && n == 0) || ((revents & POLLHUP) && n < 0);
    if (hung_up) keyboard_gone_ = true;
}

int PosixConsole::due_in_ms() const {
    std::int64_t now = monotonic_ms();
    int due = decoder_.due_in_ms(now);
    if (!ending()) return due;
    // The repeated ESC is no descriptor event: the pump's wait must end for it.
    std::int64_t left = std::max<std::int64_t>(0, last_end_ms_ + end_repeat_ms - now);
    return due < 0 ? static_cast<int>(left) : std::min(due, static_cast<int>(left));
}

void PosixConsole::tick() { settle_keys(); }

bool PosixConsole::has_input() const {
    return pending_scan_ >= 0 || end_request_waiting() || (!held_ && decoder_.has_key());
}

void PosixConsole::next_pass() { held_ = false; }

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
}

void PosixConsole::check_resize() {
    if (finished_ || !take_resize()) return;
    query_size();
    redraw();
    done();
}

void PosixConsole::redraw() {
    static constexpr char clear[] = "\x1b[0m\x1b[H\x1b[2J";
    append(clear, sizeof clear - 1);
    term_x_ = term_y_ = 1;
    term_attr_ = default_attr;
    for (int y = 1; y <= std::min(rows_, ScreenModel::rows); ++y)
        for (int x = 1; x <= std::min(columns_, ScreenModel::columns); ++x)
            if (!blank(screen_.cell(x, y))) draw_cell(x, y, screen_.cell(x, y));
}

void PosixConsole::cell_changed(int x, int y, Cell cell) { draw_cell(x, y, cell); }

void PosixConsole::screen_changed() { redraw(); }

// done() places the cursor once the operation is over; nothing to do on every step.
void PosixConsole::cursor_moved(int, int) {}

void PosixConsole::bell() { append("\a", 1); }

void PosixConsole::draw_cell(int x, int y, Cell cell) {
    if (x > columns_ || y > rows_) return;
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

void PosixConsole::done() {
    if (finished_) {
        out_length_ = 0;
        return;
    }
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
            if (::poll(&p, 1, 1000) <= 0) break;
        } else {
            // The terminal is gone (EIO after a hang-up): drawing stops, the program goes on.
            output_dead_ = true;
        }
    }
    out_length_ = 0;
}

