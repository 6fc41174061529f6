// Received commands as readable lines.
#include "door/trace.h"

#include <cstdio>

#include "door/display.h"

namespace door {

namespace {

// The blank goes in only once s has content, so bytes 1B 41 give "1B 41" with no blank at either
// end, and an empty view gives an empty string.
std::string hex_bytes(std::basic_string_view<std::uint8_t> bytes) {
    std::string s;
    // Just large enough for a blank, two hex digits and the terminating zero.
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%s%02X", s.empty() ? "" : " ", b);
        s += buf;
    }
    return s;
}

// A text character as the trace shows it: what the display draws, with quotes and
// backslashes escaped. (Bytes the display does not know never come as text.)
std::string shown(std::uint8_t byte) {
    // Without the backslash, a quote typed as text would look like the end of the quoted line.
    if (byte == '"' || byte == '\\') return std::string{'\\', static_cast<char>(byte)};
    return display_char_utf8(byte);
}

constexpr int text_line_limit = 80;

}  // namespace

std::string describe(const Event& e) {
    char buf[96];
    switch (e.kind) {
    case EventKind::text: return "text \"" + shown(e.byte) + "\"";
    case EventKind::cursor_address:
        std::snprintf(buf, sizeof buf, "ESC Y row %d col %d", e.row, e.col);
        return buf;
    case EventKind::erase_row: return "ESC K erase rest of row";
    case EventKind::cursor_home: return "ESC L cursor home";
    case EventKind::erase_to_end: return "ESC J erase to end of display";
    case EventKind::backlight_on: return "ESC Q backlight on";
    case EventKind::backlight_off: return "ESC R backlight off";
    case EventKind::define_char:
        std::snprintf(buf, sizeof buf, "ESC E define character %d: ", e.number);
        return buf + hex_bytes({e.pattern.data(), e.pattern.size()});
    case EventKind::set_up:
        std::snprintf(buf, sizeof buf, "ESC %d 1 %c set-up", e.number, e.byte);
        return buf;
    case EventKind::form_feed: return "FF form feed";
    case EventKind::esc_v: return "ESC v unit command (ends the set-up)";
    case EventKind::esc_i: return "ESC i unit command (in the closing)";
    case EventKind::bell: return "BEL bell";
    // bytes() stops at raw_length, so unused places in raw are not printed.
    case EventKind::unknown: return "unknown " + hex_bytes(e.bytes());
    }
    // Reached only when kind holds a value outside the enumerators, since each of them returns
    // above.
    return "?";
}

void Trace::feed(std::uint8_t byte, std::int64_t at) {
    // Must run before the parser takes the byte: afterwards inside_command() is already true for a
    // command's first byte, and its time would be lost.
    if (!parser_.inside_command()) command_at_ = at;
    parser_.feed(byte, *this);
}

// Bytes that arrive together share one time.
void Trace::feed(std::string_view bytes, std::int64_t at) {
    for (char c : bytes) feed(static_cast<std::uint8_t>(c), at);
}

void Trace::flush() {
    // Lets on_event call this before each command without handing out empty text lines.
    if (text_length_ == 0) return;
    out_(text_at_, "text \"" + text_ + "\"");
    text_.clear();
    text_length_ = 0;
}

void Trace::on_event(const Event& event) {
    if (event.kind == EventKind::text) {
        if (text_length_ == 0) text_at_ = command_at_;
        text_ += shown(event.byte);
        // Counts characters, not the size of text_, because shown() can give several bytes for one
        // character, as it does for an escaped quote.
        if (++text_length_ >= text_line_limit) flush();
        return;
    }
    // Gathered text came before this command, so its line has to go out first.
    flush();
    out_(command_at_, describe(event));
}

}  // namespace door
