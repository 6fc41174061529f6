// The door line's state for the operator and the door unit: the port notice, the return of a line.
#include "terminal/line_watch.h"

#include <algorithm>
#include <cstring>

#include "platform/console.h"
#include "terminal/conversation_record.h"
#include "terminal/lcd.h"
#include "terminal/line_window.h"
#include "terminal/monitor.h"
#include "terminal/state.h"

namespace {

constexpr int notice_width = notice_columns;
constexpr int most_rows = notice_rows_most;
constexpr int display_columns = 20;

// The notice stands on the last rows the terminal shows: the 25th of the screen does not exist
// on the common 80x24 terminal.
// (On a terminal too small to show a notice, it stands where it would on the smallest one.)
int bottom_row() { return std::max(most_rows, std::min(visible_rows(), 25)); }

// A cleared monitor (F9, the waiting state, F10), or a terminal of another height, takes the
// notice away from where it stood.
bool notice_on_screen() {
    NoticeRows want;
    const int rows = break_notice(term.line_notice, want);
    if (term.line_notice_bottom != bottom_row()) return false;
    for (int r = 0; r < rows; ++r) {
        std::uint8_t cells[2 * notice_width];
        const int y = bottom_row() - rows + 1 + r;
        if (!gettext(1, y, notice_width, y, cells)) return false;
        for (int c = 0; c < notice_width; ++c) {
            const char on_screen = cells[2 * c] == 0 ? ' ' : static_cast<char>(cells[2 * c]);
            if (on_screen != want[r][c]) return false;
        }
    }
    return true;
}

void draw_notice() {
    static constexpr char blank_row[notice_width + 1] =
        "                                                                               ";
    const int x = wherex();
    const int y = wherey();
    // What an earlier notice left, wherever it stood.
    for (int r = 0; r < term.line_notice_rows; ++r) {
        gotoxy(1, term.line_notice_bottom - term.line_notice_rows + 1 + r);
        con_putglyphs(blank_row);
    }
    NoticeRows rows;
    const int count = break_notice(term.line_notice, rows);
    const int bottom = bottom_row();
    for (int r = 0; r < count; ++r) {
        gotoxy(1, bottom - count + 1 + r);
        con_putglyphs(rows[r]);
    }
    term.line_notice_rows = static_cast<std::int16_t>(count);
    term.line_notice_bottom = static_cast<std::int16_t>(bottom);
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
    const char* problem = door_line_problem();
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
    // The record tells the line going and coming back, not each new reason while it is away.
    if (back || term.line_notice[0] == '\0') record_line_state(problem);
    show_line_notice();
    if (back) set_up_door_again();
}
