// Window positions of a typed line on its two display rows, for both lines: the reply line on
// display rows 1 and 2 (monitor row 1), the visitor line on display rows 3 and 4 (monitor row 2).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "terminal/reply_line.h"
#include "terminal/state.h"
#include "terminal/visitor_line.h"
#include "tests/fakes/fakes.h"
#include "tests/unit/terminal/line_window_cases.h"

namespace {

struct Line {
    const char* name;
    std::uint8_t (*key)(std::uint8_t);
    std::int16_t TerminalState::*length;
    int top;          // the line's upper display row
    int monitor_row;  // where the monitor shows it
    // The side that waits for the character is served first: the door for the operator's reply,
    // the monitor for the visitor's line.
    bool display_first;
};

const Line lines[] = {
    {"reply line", int_char, &TerminalState::int_buffpek, 1, 1, true},
    {"visitor line", ext_char, &TerminalState::ext_buffpek, 3, 2, false},
};

TEST(LineWindow, PositionsOnTheLinesTwoDisplayRows) {
    for (const Line& line : lines) {
        for (const line_cases::Case& c : line_cases::cases) {
            SCOPED_TRACE(std::string(line.name) + ": " + c.what);
            FakePlatform p;
            p.serial.open = true;
            p.serial.opened_port = 1;
            p.console.gotoxy(1, line.monitor_row);
            p.console.put_glyph('#');  // a backspace on an empty line must blank column 1 too
            for (int i = 0; i < c.before; ++i) line.key(static_cast<std::uint8_t>(line_cases::text[i]));
            p.serial.take_sent();
            // The monitor's row as the first byte for the display is queued (each byte sent is
            // followed by a look for a request to end).
            const std::string row_before = p.console.row(line.monitor_row);
            std::string row_at_first_byte;
            p.console.on_idle_kbhit = [&] {
                if (row_at_first_byte.empty()) row_at_first_byte = p.console.row(line.monitor_row) + "|";
            };
            line.key(c.backspace ? 8 : static_cast<std::uint8_t>(line_cases::text[c.before]));
            EXPECT_EQ(p.serial.take_sent(), line_cases::expected_bytes(c, line.top));
            EXPECT_EQ(term.*line.length, line_cases::length_after(c));
            EXPECT_EQ(p.console.row(line.monitor_row), line_cases::text.substr(0, line_cases::length_after(c)));
            EXPECT_EQ(row_at_first_byte, (line.display_first ? row_before : p.console.row(line.monitor_row)) + "|");
        }
    }
}

}  // namespace
