// The door unit's 4x20 display.
#include "door/display.h"

namespace door {

// Runs received bytes through the parser, which calls on_event for each finished event, and keeps
// the resulting 4x20 picture. Text and stray high bytes are stored by put and erasures are done by
// erase, both working from one cursor that counts from 1 while cells_ is indexed from 0. A
// half-received command has not changed the cells or the cursor yet, though its bytes are already
// in bytes_received_.
std::array<std::array<std::uint8_t, Display::columns>, Display::rows> Display::blank_cells() {
    std::array<std::array<std::uint8_t, columns>, rows> cells;
    for (auto& row : cells) row.fill(' ');
    return cells;
}

void Display::feed(std::uint8_t byte) {
    ++bytes_received_;
    parser_.feed(byte, *this);
}

void Display::feed(std::string_view bytes) {
    for (char c : bytes) feed(static_cast<std::uint8_t>(c));
}

std::uint8_t Display::cell(int row, int col) const {
    if (row < 1 || row > rows || col < 1 || col > columns) return ' ';
    return cells_[row - 1][col - 1];
}

std::string display_char_utf8(std::uint8_t code) {
    switch (code) {
    case 1: return "\u00e5";
    case 2: return "\u00c5";
    case 3: return "\u00c4";
    case 0xEF: return "\u00d6";
    default:
        if (code >= 0x20 && code <= 0x7E) return std::string(1, static_cast<char>(code));
        return "?";
    }
}

std::string Display::row_text(int row) const {
    std::string text;
    for (int col = 1; col <= columns; ++col) text += display_char_utf8(cell(row, col));
    return text;
}

bool Display::user_char_defined(int n) const {
    return n >= 1 && n <= 3 && user_defined_[n - 1];
}

std::array<std::uint8_t, 8> Display::user_char(int n) const {
    if (n < 1 || n > 3) return {};
    return user_chars_[n - 1];
}

// Rows 1 to 3 wrap: a character at row 2, column 20 leaves the cursor at row 3, column 1. In row 4
// the column stays at 21 and nothing scrolls, so text is dropped until a cursor command moves it.
void Display::put(std::uint8_t ch) {
    if (cursor_col_ > columns) return;  // past the end of row 4
    cells_[cursor_row_ - 1][cursor_col_ - 1] = ch;
    if (++cursor_col_ > columns && cursor_row_ < rows) {
        ++cursor_row_;
        cursor_col_ = 1;
    }
}

// Blanks from (row, from_col) to the end of row, then every row up to to_row whole.
void Display::erase(int row, int from_col, int to_row) {
    // From column 21 the first row's loop does not run, so an erase after a full row 4 changes
    // nothing.
    for (int r = row; r <= to_row; ++r)
        for (int c = (r == row ? from_col : 1); c <= columns; ++c) cells_[r - 1][c - 1] = ' ';
}

void Display::on_event(const Event& event) {
    ++counts_[static_cast<int>(event.kind)];
    if (event.kind != EventKind::text) last_command_ = event;
    switch (event.kind) {
    case EventKind::text: put(event.byte); break;
    case EventKind::cursor_address:
        // The parser has already limited the row to 1 to 4 and the column to 1 to 20.
        cursor_row_ = event.row;
        cursor_col_ = event.col;
        break;
    case EventKind::erase_row: erase(cursor_row_, cursor_col_, cursor_row_); break;
    case EventKind::cursor_home:
        cursor_row_ = 1;
        cursor_col_ = 1;
        break;
    case EventKind::erase_to_end: erase(cursor_row_, cursor_col_, rows); break;
    case EventKind::backlight_on: backlight_ = true; break;
    case EventKind::backlight_off: backlight_ = false; break;
    case EventKind::define_char:
        // Five bits are kept for each pattern row, so 0xFF is stored as 0x1F. Cells hold codes,
        // not patterns, so none needs rewriting.
        for (std::size_t i = 0; i < 8; ++i) user_chars_[event.number - 1][i] = event.pattern[i] & 0x1F;
        user_defined_[event.number - 1] = true;
        break;
    case EventKind::bell: ++bells_; break;
    case EventKind::unknown:
        unknown_bytes_ += event.raw_length;
        // A stray high byte still lands on the display as some glyph of its own.
        if (event.raw_length == 1 && event.raw[0] >= 0x7F) put(event.raw[0]);
        break;
    case EventKind::set_up:
    case EventKind::form_feed:
    case EventKind::esc_v:
    case EventKind::esc_i:
        break;  // the unit's own set-up; the programs rely on no visible effect
    }
}

}  // namespace door
