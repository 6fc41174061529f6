// The two typed lines' shared rules: store, backspace, the full-line rules and the 40-character
// window on the display.
#include "terminal/line_window.h"

#include "terminal/conversation_record.h"
#include "terminal/keypad_table.h"
#include "terminal/lcd.h"
#include "terminal/monitor.h"
#include "terminal/state.h"

namespace {

constexpr int row_width = 20;
constexpr int window = 2 * row_width;

// Shows positions length - 40 to length - 1, one addressed character each, as the display has
// no scrolling of its own.
std::uint8_t redraw_window(const LineView& line, int length) {
    std::int16_t result = 0;
    const int first = length - window;
    for (int i = 0; i < window; ++i) {
        auto rad = static_cast<std::int16_t>(line.lcd_rad + i / row_width);
        auto kolumn = static_cast<std::int16_t>(i % row_width + 1);
        result = print_lcd_char(kolumn, rad, line.buff[first + i]);
    }
    return static_cast<std::uint8_t>(result);
}

// tolower of the default locale: only A to Z change.
char lower(char tecken) { return (tecken >= 'A' && tecken <= 'Z') ? static_cast<char>(tecken - 'A' + 'a') : tecken; }

}  // namespace

LineView visitor_line() { return {term.ext_buff, term.ext_buffpek, 2, 3}; }
LineView reply_line() { return {term.int_buff, term.int_buffpek, 1, 1, false, true}; }

namespace {

// The display's part of storing at position m (the new length).
std::uint8_t store_on_display(const LineView& line, int m, char tecken) {
    if (m > window) return redraw_window(line, m);
    auto rad = static_cast<std::int16_t>(line.lcd_rad + (m > row_width ? 1 : 0));
    auto kolumn = static_cast<std::int16_t>(m > row_width ? m - row_width : m);
    return static_cast<std::uint8_t>(print_lcd_char(kolumn, rad, tecken));
}

// The display's part of taking the last character away (n the new length).
std::uint8_t erase_on_display(const LineView& line, int n) {
    if (n >= window) return redraw_window(line, n);
    auto rad = static_cast<std::int16_t>(line.lcd_rad + (n >= row_width ? 1 : 0));
    auto kolumn = static_cast<std::int16_t>(n % row_width + 1);
    erase_lcd_from(kolumn, rad);
    return 0;
}

}  // namespace

std::uint8_t line_store(LineView line, char tecken) {
    const int n = line.buffpek;
    line.buff[n] = tecken;
    const int m = ++line.buffpek;
    const char shown = line.lower_echo ? lower(tecken) : tecken;
    if (!line.display_first) print_monitor_char(static_cast<std::int16_t>(n + 1), line.monitor_rad, shown);
    const std::uint8_t result = store_on_display(line, m, tecken);
    if (line.display_first) print_monitor_char(static_cast<std::int16_t>(n + 1), line.monitor_rad, shown);
    return result;
}

std::uint8_t line_backspace(LineView line) {
    if (line.buffpek > 0) --line.buffpek;
    const int n = line.buffpek;
    if (!line.display_first) print_monitor_char(static_cast<std::int16_t>(n + 1), line.monitor_rad, ' ');
    const std::uint8_t result = erase_on_display(line, n);
    if (line.display_first) print_monitor_char(static_cast<std::int16_t>(n + 1), line.monitor_rad, ' ');
    return result;
}

std::uint8_t visitor_char(LineView line, std::uint8_t kb_value) {
    term.visitor_recorded = 0;
    if (kb_value == key_backspace) return line_backspace(line);
    return line_store(line, static_cast<char>(kb_value));
}

bool visitor_line_takes(std::uint8_t byte) { return term.ext_buffpek < line_length || byte == keypad_erase; }

bool reply_line_takes() { return term.int_buffpek < line_length || term.int_clean_flag == 1; }

std::uint8_t reply_char(LineView line, std::uint8_t kb_value, bool upper) {
    if (term.int_clean_flag == 1) {
        record_reply();
        term.int_buffpek = 0;
        blank_reply_rows();
        term.int_clean_flag = 0;
    }
    if (kb_value == key_enter) {
        // The reply stays on both screens until the next key clears it.
        term.int_clean_flag = 1;
        record_reply();
        return 0;
    }
    term.reply_recorded = 0;
    if (kb_value == key_backspace) return line_backspace(line);
    // Keys with the Backspace or Enter scan code but another character get past the full-line
    // rule of the resident keyboard; the line still never takes an 80th.
    if (line.buffpek >= line_length) return 0;
    const auto tecken = static_cast<char>(kb_value);
    return line_store(line, upper ? lcd_upper(tecken) : tecken);
}

void erase_lcd_from(std::int16_t kolumn, std::int16_t rad) {
    serial_out(0x1B);
    serial_out('Y');
    serial_out(static_cast<std::int16_t>(rad + 31));
    serial_out(static_cast<std::int16_t>(kolumn + 31));
    serial_out(0x1B);
    serial_out('K');
}

void blank_reply_rows() {
    blank_monitor_row(1);
    erase_lcd_from(1, 1);
    erase_lcd_from(1, 2);
}

void blank_monitor_row(std::int16_t rad) {
    static constexpr char spaces[] =
        "                                                                               ";
    static_assert(sizeof spaces == line_length + 1);
    print_monitor_string(1, rad, spaces);
}
