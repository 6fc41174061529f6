// The console and keyboard of a resident copy during one activation, on the terminal the host
// lends it.
#include "session/activation_console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix_clock.h"

namespace {

constexpr Key esc_key{27, 0x01};
constexpr int columns = screen_columns;
constexpr int rows = screen_rows;
// What the copy holds of the terminal's input at most: the rest waits in the terminal, and all
// of it fits the DoneMsg that gives it back.
constexpr std::size_t held_max = activation_pending_max;

bool inside(int left, int top, int right, int bottom) {
    return left >= 1 && top >= 1 && right <= columns && bottom <= rows && left <= right && top <= bottom;
}

}  // namespace

int ActivationConsole::EndRequest::fd() const { return gone_ || requested_ ? -1 : activation_connection_fd(); }

short ActivationConsole::EndRequest::events() const { return POLLIN; }

void ActivationConsole::EndRequest::ready(short revents) {
    if (activation_end_requested()) requested_ = true;
    // A connection that only hangs up would end every wait at once.
    if (!requested_ && (revents & (POLLHUP | POLLERR | POLLNVAL))) gone_ = true;
}

ActivationConsole::ActivationConsole(Activation& activation) : activation_(activation) {
    keys_.reserve(8);  // so that no key of the activation allocates
    event_pump().add(&end_);
    if (activation_.pending && activation_.pending_length > 0)
        raw_.assign(reinterpret_cast<const char*>(activation_.pending),
                    std::min(activation_.pending_length, held_max));
}

ActivationConsole::~ActivationConsole() {
    finish();
    console_.reset();
    for (int fd : {quiet_read_, quiet_write_})
        if (fd >= 0) ::close(fd);
    event_pump().remove(&end_);
}

void ActivationConsole::finish() {
    if (finished_) return;
    finished_ = true;
    if (console_) console_->finish();
    if (input_added_) event_pump().remove(&input_);
    input_added_ = false;
    // Oldest first: the keys not taken, what the decoder holds of a key to come, what it never saw.
    std::string unused = peeked_ ? peeked_bytes_ : std::string();
    for (const TakenKey& k : keys_) unused += k.bytes;
    unused += partial_;
    unused += raw_;
    activation_.unused_length = std::min(unused.size(), sizeof activation_.unused);
    std::memcpy(activation_.unused, unused.data(), activation_.unused_length);
    keys_.clear();
    partial_.clear();
    raw_.clear();
}

PosixConsole& ActivationConsole::keyboard_console() {
    if (!console_) {
        int quiet[2] = {-1, -1};
        if (::pipe2(quiet, O_CLOEXEC | O_NONBLOCK) == 0) {
            quiet_read_ = quiet[0];
            quiet_write_ = quiet[1];
        }
        console_ = std::make_unique<PosixConsole>(quiet_read_, activation_.terminal_fd, PosixConsole::Terminal::lent);
        event_pump().add(&input_);
        input_added_ = true;
        feed();
    }
    return *console_;
}

std::size_t ActivationConsole::held_bytes() const {
    std::size_t n = raw_.size() + partial_.size();
    for (const TakenKey& k : keys_) n += k.bytes.size();
    return n;
}

int ActivationConsole::TerminalInput::fd() const {
    return owner_.input_open_ && owner_.held_bytes() < held_max ? owner_.activation_.terminal_fd : -1;
}

short ActivationConsole::TerminalInput::events() const { return POLLIN; }

void ActivationConsole::TerminalInput::ready(short revents) {
    bool ended = revents & (POLLERR | POLLNVAL);
    if (!ended && (revents & (POLLIN | POLLHUP))) {
        char bytes[256];
        std::size_t held = owner_.held_bytes();
        if (held >= held_max) return;  // no room: the bytes wait in the terminal
        std::size_t asked = std::min(held_max - held, sizeof bytes);
        ssize_t n;
        do n = ::read(owner_.activation_.terminal_fd, bytes, asked);
        while (n < 0 && errno == EINTR);
        if (n > 0)
            owner_.raw_.append(bytes, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            ended = true;
    }
    if (ended) {
        // The console finds its input ended, and tells a hang-up from a failed keyboard itself.
        owner_.input_open_ = false;
        if (owner_.quiet_write_ >= 0) ::close(owner_.quiet_write_);
        owner_.quiet_write_ = -1;
    }
    owner_.feed();
}

void ActivationConsole::collect() {
    if (!console_) return;
    // Of several keys from one byte, all but the last are the ESC that began it (ESC ESC, or
    // ESC and a character without an Alt code), one byte each. One key is looked ahead so that
    // the last is known, without a list on every byte.
    Key key, next;
    for (bool have = console_->take_key(key); have; key = next) {
        have = console_->take_key(next);
        std::size_t n = have ? std::min<std::size_t>(1, partial_.size()) : partial_.size();
        keys_.push_back(TakenKey{key, partial_.substr(0, n)});
        partial_.erase(0, n);
    }
}

void ActivationConsole::feed() {
    if (!console_) return;
    collect();
    while (keys_.empty() && !raw_.empty()) {
        std::uint8_t byte = static_cast<std::uint8_t>(raw_.front());
        raw_.erase(0, 1);
        partial_ += static_cast<char>(byte);
        console_->feed_keys(&byte, 1);
        collect();
    }
}

std::optional<Key> ActivationConsole::ready_key() {
    feed();
    if (keys_.empty()) return std::nullopt;
    Key key = keys_.front().key;
    next_bytes_ = std::move(keys_.front().bytes);
    keys_.erase(keys_.begin());
    feed();
    return key;
}

void ActivationConsole::begin_drawing() {
    drawn_ = true;
    activation_.drew = true;
    // The screen the host chose for the drawing, before anything is drawn on it.
    const char* p = activation_.prelude;
    std::size_t left = activation_.prelude ? activation_.prelude_length : 0;
    while (left > 0) {
        ssize_t n = ::write(activation_.terminal_fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd out{activation_.terminal_fd, POLLOUT, 0};
            if (::poll(&out, 1, 1000) <= 0) break;
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
}

PosixConsole& ActivationConsole::drawing() {
    PosixConsole& console = keyboard_console();
    if (!drawn_) {
        begin_drawing();
        // The cells the terminal shows, so that what is drawn next lands among them.
        console.puttext(1, 1, columns, rows, activation_.cells);
        console.gotoxy(activation_.cursor_x, activation_.cursor_y);
    }
    return console;
}

void ActivationConsole::clrscr() {
    // A clear screen needs nothing of the snapshot.
    PosixConsole& console = keyboard_console();
    if (!drawn_) begin_drawing();
    console.clrscr();
}

bool ActivationConsole::gettext(int left, int top, int right, int bottom, void* dest) {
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

// Nothing is left that a key could come of: not in what was read, nor in the console (whose
// decoder settles a lone ESC in its time first).
bool ActivationConsole::input_failed() {
    return console_ && !input_open_ && !peeked_ && pending_scan_ < 0 && keys_.empty() && raw_.empty() &&
           console_->keyboard_failed();
}

std::optional<Key> ActivationConsole::next_key(bool may_wait) {
    next_bytes_.clear();
    if (end_.requested_ || activation_end_requested()) return esc_key;
    PosixConsole& console = keyboard_console();
    // Each call is the loop's next pass: keys that came in one read are handed on one by one.
    event_pump().next_pass();
    // kbhit services the pump and settles a lone ESC; the keys themselves are taken here.
    console.kbhit();
    if (std::optional<Key> key = ready_key()) return key;
    // A failed keyboard is news for the loop at once, which then closes; waiting would not end.
    if (!may_wait || input_failed()) return std::nullopt;
    const int wake = ms_until_wake_time();
    event_pump().wait_for_input(wake >= 0 ? wake : static_cast<int>(ms_until_next_second()));
    if (end_.requested_ || activation_end_requested()) return esc_key;
    console.kbhit();
    return ready_key();
}

bool ActivationConsole::peek(Key& key) {
    if (!peeked_) {
        peeked_ = next_key(true);
        peeked_bytes_ = next_bytes_;
    }
    if (!peeked_) return false;
    key = *peeked_;
    return true;
}

Key ActivationConsole::take() {
    while (!peeked_) {
        if (input_failed()) return esc_key;
        peeked_ = next_key(true);
    }
    Key key = *peeked_;
    peeked_.reset();
    return key;
}

bool ActivationConsole::kbhit() {
    if (pending_scan_ >= 0) return true;
    if (!peeked_) {
        peeked_ = next_key(false);
        peeked_bytes_ = next_bytes_;
    }
    return peeked_.has_value();
}

int ActivationConsole::getch() {
    if (pending_scan_ >= 0) {
        int scan = pending_scan_;
        pending_scan_ = -1;
        return scan;
    }
    Key key = take();
    if (key.extended()) pending_scan_ = key.scan;
    return key.ch;
}
