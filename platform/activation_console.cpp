// The console and keyboard of a resident copy during one activation, on the terminal the host
// lends it.
#include "activation_console.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "posix_clock.h"

namespace {

// Serves a handler's screen and key calls during one activation, building a PosixConsole only when
// something is drawn or a key is read. Changes to the screen and key reads both get that console
// from keyboard_console, so whichever comes first creates it. Keys pass through next_key into the
// one-key buffer peeked_, and getch keeps the second half of an extended key in pending_scan_. The
// end request is a source of the event pump, registered for the object's whole life.
constexpr Key esc_key{27, 0x01};
constexpr int columns = screen_columns;
constexpr int rows = screen_rows;

bool inside(int left, int top, int right, int bottom) {
    return left >= 1 && top >= 1 && right <= columns && bottom <= rows && left <= right && top <= bottom;
}

}  // namespace

// A negative descriptor is one poll ignores, so a finished source can't wake the wait again.
int ActivationConsole::EndRequest::fd() const { return gone_ || requested_ ? -1 : activation_connection_fd(); }

short ActivationConsole::EndRequest::events() const { return POLLIN; }

void ActivationConsole::EndRequest::ready(short revents) {
    // Checked before the hang-up, so a request that arrives together with a closing connection
    // still counts as a request.
    if (activation_end_requested()) requested_ = true;
    // A connection that only hangs up would end every wait at once.
    if (!requested_ && (revents & (POLLHUP | POLLERR | POLLNVAL))) gone_ = true;
}

ActivationConsole::ActivationConsole(Activation& activation) : activation_(activation) {
    event_pump().add(&end_);
}

ActivationConsole::~ActivationConsole() {
    finish();
    // The pump was given the address of end_, so it must let go before that member is destroyed.
    event_pump().remove(&end_);
}

void ActivationConsole::finish() {
    if (console_) console_->finish();
}

PosixConsole& ActivationConsole::keyboard_console() {
    if (!console_) {
        console_ = std::make_unique<PosixConsole>(activation_.terminal_fd, activation_.terminal_fd,
                                                  PosixConsole::Terminal::lent);
        // Fed only on creation, so these bytes are decoded once and ahead of later input.
        console_->feed_keys(activation_.pending, activation_.pending_length);
    }
    return *console_;
}

PosixConsole& ActivationConsole::drawing() {
    PosixConsole& console = keyboard_console();
    if (!drawn_) {
        drawn_ = true;
        activation_.drew = true;
        // The cells the terminal shows, so that what is drawn next lands among them.
        console.puttext(1, 1, columns, rows, activation_.cells);
        console.gotoxy(activation_.cursor_x, activation_.cursor_y);
    }
    return console;
}

void ActivationConsole::clrscr() {
    // A clear screen needs nothing of the snapshot.
    if (!drawn_) {
        // Set before any later drawing() call, which would otherwise paint the snapshot over the
        // cleared screen.
        drawn_ = true;
        activation_.drew = true;
    }
    keyboard_console().clrscr();
}

bool ActivationConsole::gettext(int left, int top, int right, int bottom, void* dest) {
    // A console may exist only because a key was read; until drawn_ is set the snapshot is still
    // what the screen shows.
    if (console_ && drawn_) return console_->gettext(left, top, right, bottom, dest);
    if (!inside(left, top, right, bottom)) return false;
    auto* out = static_cast<std::uint8_t*>(dest);
    const std::size_t width = static_cast<std::size_t>(right - left + 1) * 2;
    for (int y = top; y <= bottom; ++y, out += width)
        std::memcpy(out, activation_.cells + ((y - 1) * columns + (left - 1)) * 2, width);
    return true;
}

bool ActivationConsole::puttext(int left, int top, int right, int bottom, const void* source) {
    return drawing().puttext(left, top, right, bottom, source);
}

std::optional<Key> ActivationConsole::next_key(bool may_wait) {
    if (end_.requested_ || activation_end_requested()) return esc_key;
    PosixConsole& console = keyboard_console();
    // Each call is the loop's next pass: keys that came in one read are handed on one by one.
    event_pump().next_pass();
    Key key;
    if (console.kbhit() && console.take_key(key)) return key;
    if (!may_wait) return std::nullopt;
    const int wake = ms_until_wake_time();
    event_pump().wait_for_input(wake >= 0 ? wake : static_cast<int>(ms_until_next_second()));
    // The wait may have ended because of the request, which goes before any key typed meanwhile.
    if (end_.requested_ || activation_end_requested()) return esc_key;
    if (console.kbhit() && console.take_key(key)) return key;
    // A wait can end without a key, on other input or the time limit; peek then returns false,
    // while take tries again.
    return std::nullopt;
}

bool ActivationConsole::peek(Key& key) {
    if (!peeked_) peeked_ = next_key(true);
    if (!peeked_) return false;
    key = *peeked_;
    return true;
}

Key ActivationConsole::take() {
    while (!peeked_) peeked_ = next_key(true);
    Key key = *peeked_;
    peeked_.reset();
    return key;
}

bool ActivationConsole::kbhit() {
    if (pending_scan_ >= 0) return true;
    if (!peeked_) peeked_ = next_key(false);
    return peeked_.has_value();
}

int ActivationConsole::getch() {
    // An extended key takes two calls: with scan code 72, the first returns ch and stores 72, the
    // second returns 72 and resets the field to -1, meaning none.
    if (pending_scan_ >= 0) {
        int scan = pending_scan_;
        pending_scan_ = -1;
        return scan;
    }
    Key key = take();
    if (key.extended()) pending_scan_ = key.scan;
    return key.ch;
}
