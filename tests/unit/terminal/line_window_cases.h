// Window positions of a typed line on its two display rows: the cases both lines must pass.
#pragma once

#include <string>
#include <vector>

#include "tests/fakes/fakes.h"

namespace line_cases {

// 79 characters that the display shows unchanged (capitals and digits), so a wrong position in
// the line shows as a wrong byte.
inline const std::string text = [] {
    const std::string cycle = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    while (s.size() < 79) s += cycle;
    return s.substr(0, 79);
}();

enum class Shows { cell, erase, window };

struct Case {
    const char* what;
    int before;       // length of the line before the key
    bool backspace;   // else the next character of `text` is typed
    Shows shows;
    int lower;        // 0 the line's upper display row, 1 its lower one (cell and erase)
    int column;
};

inline const std::vector<Case> cases = {
    {"first character at column 1", 0, false, Shows::cell, 0, 1},
    {"20th character at column 20", 19, false, Shows::cell, 0, 20},
    {"21st character on the lower row, column 1", 20, false, Shows::cell, 1, 1},
    {"40th character on the lower row, column 20", 39, false, Shows::cell, 1, 20},
    {"41st character redraws characters 2 to 41", 40, false, Shows::window, 0, 0},
    {"79th character redraws characters 40 to 79", 78, false, Shows::window, 0, 0},
    {"backspace on an empty line erases from column 1", 0, true, Shows::erase, 0, 1},
    {"backspace 20 to 19 erases the upper row from column 20", 20, true, Shows::erase, 0, 20},
    {"backspace 21 to 20 erases the lower row from column 1", 21, true, Shows::erase, 1, 1},
    {"backspace 40 to 39 erases the lower row from column 20", 40, true, Shows::erase, 1, 20},
    {"backspace 41 to 40 redraws characters 1 to 40", 41, true, Shows::window, 0, 0},
    {"backspace 79 to 78 redraws characters 39 to 78", 79, true, Shows::window, 0, 0},
};

inline int length_after(const Case& c) {
    if (!c.backspace) return c.before + 1;
    return c.before > 0 ? c.before - 1 : 0;
}

// What the door unit receives for the case, on a line whose upper display row is `top`.
inline std::string expected_bytes(const Case& c, int top) {
    const int after = length_after(c);
    switch (c.shows) {
    case Shows::cell: return lcd_at(top + c.lower, c.column) + text[c.before];
    case Shows::erase: return lcd_at(top + c.lower, c.column) + "\x1bK";
    case Shows::window: break;
    }
    std::string bytes;
    for (int i = 0; i < 40; ++i) bytes += lcd_at(top + i / 20, i % 20 + 1) + text[after - 40 + i];
    return bytes;
}

}  // namespace line_cases
