// The simulator's picture of the door unit: the framed display, lit or dark, the bell, the
// user-defined characters as dot patterns, and the line's state, as terminal lines.
#pragma once

#include <string>
#include <vector>

#include "door/display.h"

namespace door {

struct ViewStatus {
    std::string device;         // the path the program at the other end opens
    bool bell_ringing = false;  // a bell came a moment ago
    std::string line;           // speed and buffer, "9600 bit/s  buffer 12/32  XOFF"
    std::string flow;           // how often the buffer said XOFF and XON
    std::string counters;       // bytes in and out
    std::string prompt;         // the raw-byte entry, or a notice for the last key
};

// The glyph a display cell shows in UTF-8. A user character shows the letter its pattern
// draws when it is one of the known ones, otherwise its number (the dots are drawn below).
std::string cell_glyph(const Display& display, std::uint8_t code);

// The letter a 5x8 pattern draws, when it is one we know ("Å"), or "".
std::string pattern_letter(const std::array<std::uint8_t, 8>& pattern);

// A pattern as 4 terminal lines of 5 columns: each line holds two dot rows in half blocks.
std::vector<std::string> pattern_picture(const std::array<std::uint8_t, 8>& pattern);

// The whole picture; `colour` adds the SGR sequences (lit: dark text on a bright panel).
std::vector<std::string> render_view(const Display& display, const ViewStatus& status, bool colour);

}  // namespace door
