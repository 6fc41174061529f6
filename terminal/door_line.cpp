// The door line's state for the operator and the door unit: the port notice, the return of a line.
#include "door_line.h"

#include <algorithm>
#include <cstring>

#include "asynch.h"
#include "console.h"
#include "lcd.h"
#include "line_window.h"
#include "state.h"

namespace {

constexpr int notice_width = 79;   // columns 1 to 79, as print_monitor_string blanks them
constexpr int bottom_row = 25;
constexpr int most_rows = 4;
constexpr int display_columns = 20;

int rows_for(const char* text) {
    const int length = static_cast<int>(std::strlen(text));
    return std::min(most_rows, (length + notice_width - 1) / notice_width);
}

// Row r (from 0) of the notice as it stands on the screen: its part of the text, then blanks.
void notice_row(const char* text, int r, char* row) {
    const int length = static_cast<int>(std::strlen(text));
    for (int c = 0; c < notice_width; ++c) {
        const int i = r * notice_width + c;
        row[c] = i < length ? text[i] : ' ';
    }
    row[notice_width] = '\0';
}

// A cleared monitor (F9, the waiting state, F10) takes the notice with it.
bool notice_on_screen() {
    const int rows = rows_for(term.line_notice);
    for (int r = 0; r < rows; ++r) {
        char want[notice_width + 1];
        std::uint8_t cells[2 * notice_width];
        notice_row(term.line_notice, r, want);
        const int y = bottom_row - rows + 1 + r;
        if (!gettext(1, y, notice_width, y, cells)) return false;
        for (int c = 0; c < notice_width; ++c) {
            const char on_screen = cells[2 * c] == 0 ? ' ' : static_cast<char>(cells[2 * c]);
            if (on_screen != want[c]) return false;
        }
    }
    return true;
}

void draw_notice() {
    const int x = wherex();
    const int y = wherey();
    const int rows = rows_for(term.line_notice);
    const int span = std::max<int>(rows, term.line_notice_rows);
    for (int r = 0; r < span; ++r) {
        char row[notice_width + 1];
        const int from_bottom = span - 1 - r;  // rows above the new notice held the old one
        notice_row(from_bottom < rows ? term.line_notice : "", from_bottom < rows ? rows - 1 - from_bottom : 0, row);
        gotoxy(1, bottom_row - span + 1 + r);
        con_putglyphs(row);
    }
    term.line_notice_rows = static_cast<std::int16_t>(rows);
    gotoxy(x, y);
}

// A line's characters on its two display rows, through the window line_store keeps.
void show_line_on_door(const LineView& line) {
    const int length = line.buffpek;
    const int first = std::max(0, length - 2 * display_columns);
    for (int r = 0; r < 2; ++r) {
        const int from = first + r * display_columns;
        const int to = std::min(length, from + display_columns);
        if (from >= to) return;
        char text[display_columns + 1];
        std::copy(line.buff + from, line.buff + to, text);
        text[to - from] = '\0';
        print_lcd_string(1, static_cast<std::int16_t>(line.lcd_rad + r), text);
    }
}

// The unit may have been switched off or swapped meanwhile: its user characters and set-up are
// sent again, and it shows what the operator sees of the conversation. A function-key text is
// no line of the terminal state and does not come back.
void set_up_door_again() {
    const std::int16_t light = term.light;
    init_lcd();
    for (const char* b = "\x1bL\x1bJ"; *b; ++b) serial_out(static_cast<std::uint8_t>(*b));
    show_line_on_door(reply_line());
    show_line_on_door(visitor_line());
    if (light == 0) {
        serial_out(0x1B);
        serial_out('R');
        term.light = 0;
    }
}

const char* current_problem() {
    const char* problem = asynch_problem(term.port);
    return problem ? problem : "";
}

}  // namespace

void show_line_notice() {
    const char* problem = current_problem();
    std::strncpy(term.line_notice, problem, sizeof term.line_notice - 1);
    draw_notice();
}

void watch_door_line() {
    const char* problem = current_problem();
    if (std::strncmp(problem, term.line_notice, sizeof term.line_notice - 1) == 0) {
        if (term.line_notice[0] != '\0' && !notice_on_screen()) draw_notice();
        return;
    }
    const bool back = term.line_notice[0] != '\0' && problem[0] == '\0';
    show_line_notice();
    if (back) set_up_door_again();
}
