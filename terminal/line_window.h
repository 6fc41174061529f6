// A typed line (the visitor's or the reply) on its monitor row and its two rows of the door display.
#pragma once

#include <cstdint>

#include "terminal/state.h"

// The door display shows a line through a window of two 20-column rows: the whole line while it
// fits in 40 characters, its last 40 after that.
struct LineView {
    char* buff;                 // 79 cells, not NUL-terminated
    std::int16_t& buffpek;      // the line's length
    std::int16_t monitor_rad;   // the monitor row that shows the whole line
    std::int16_t lcd_rad;       // the upper of the line's two display rows
    bool lower_echo = false;    // the monitor shows a to z of the line in lower case
    // The display is written before the monitor: the line is typed on the monitor's side, and
    // the door is where it is waited for. (The visitor's line, typed at the door, is drawn on
    // the monitor first.)
    bool display_first = false;
};

LineView visitor_line();
LineView reply_line();

// Stores `tecken` at the end of the line and shows it; the result of the last display write.
std::uint8_t line_store(LineView line, char tecken);
// Takes the last character away (none on an empty line) and erases it from both screens; the
// result of the redraw when the window had to move, else 0.
std::uint8_t line_backspace(LineView line);

// One key of the visitor's: backspace (8) erases, any other character is stored.
std::uint8_t visitor_char(LineView line, std::uint8_t kb_value);
// Whether a received byte may enter the visitor line: any while it has room, and the keypad's
// erase key also when it is full.
bool visitor_line_takes(std::uint8_t byte);
// A control character other than Backspace and Enter: not text. The door unit reads bytes below
// 32 as its commands (its bell, its user characters), so no line stores one and none is sent.
constexpr bool is_control_character(std::uint8_t ch) { return ch < 32 && ch != key_backspace && ch != key_enter; }
// Whether an ordinary key may reach the reply line: while it has room, or when a finished reply
// is to be cleared first.
bool reply_line_takes();
// One ordinary key of the operator's: a finished reply is cleared first; Enter finishes the
// reply, backspace erases, any other character is stored (upper-cased with `upper`) while the
// line has room.
std::uint8_t reply_char(LineView line, std::uint8_t kb_value, bool upper);

// ESC 'Y' to the cell, then ESC 'K': the row is erased from that column on.
void erase_lcd_from(std::int16_t kolumn, std::int16_t rad);
// Monitor row 1 blank and display rows 1 and 2 erased; the reply's own length is the caller's.
void blank_reply_rows();
// Columns 1 to 79 of a monitor row blanked, the cursor left behind them.
void blank_monitor_row(std::int16_t rad);
