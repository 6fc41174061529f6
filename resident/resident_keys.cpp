// The resident program's operator side: keystrokes by scan code, the reply line in upper case
// with a lower-case echo, and its function keys.
#include "platform/resident_keyboard.h"
#include "resident/resident_terminal.h"
#include "terminal/conversation_record.h"
#include "terminal/function_texts.h"
#include "terminal/lcd.h"
#include "terminal/line_window.h"
#include "terminal/state.h"

namespace {

constexpr std::uint8_t scan_backspace = 14;
constexpr std::uint8_t scan_enter = 28;
constexpr std::uint8_t scan_f8 = 66;
constexpr std::uint8_t scan_f9 = 67;

}  // namespace

// Keys are told apart by scan code: Ctrl+[ gives the character 27 but is no ESC (nor text), and
// a semicolon is no F1.
std::uint8_t check_int_kb(char* pch) {
    term.extended = 0;
    char unused_ch, unused_scan;
    // A keyboard that failed is reported once every key it gave before has been handled.
    if (!kbready(&unused_ch, &unused_scan)) return kbfailed() ? resident_failure : resident_nothing;
    char scan_byte = 0;
    const int ch = kbgetkey(&scan_byte);
    *pch = static_cast<char>(ch);
    if (ch == 0) term.extended = 1;
    const auto scan = static_cast<std::uint8_t>(scan_byte);
    if (scan == scan_esc) {
        term.int_clean_flag = 1;
        return scan_esc;
    }
    if (scan == scan_backspace || scan == scan_enter || (scan >= scan_f1 && scan <= scan_f10)) return scan;
    // A control key (Ctrl+Z, Ctrl+G, Ctrl+[, Tab) is not text and does nothing at all.
    if (is_control_character(static_cast<std::uint8_t>(ch)) && ch != 0) return resident_nothing;
    return reply_line_takes() ? scan : resident_nothing;
}

// A key without a character (an arrow, Shift+F1, an Alt key) counts as activity in the loop
// but leaves the reply line alone.
std::uint8_t int_char(std::uint8_t kb_value) {
    if (term.extended == 1) return 0;
    // Ctrl+Enter (10) comes with Enter's scan code: it passes the poll, but is no text either.
    if (is_control_character(kb_value)) return 0;
    LineView line = reply_line();
    line.lower_echo = true;
    return reply_char(line, kb_value, true);
}

// The display's reply rows are erased only when the reply was finished on entry; a half-typed
// reply is written over by the text.
int func_key(std::uint8_t kb_value) {
    // The lines as they stood, then the key that finished or cleared them.
    record_reply();
    if (term.clean_flag_onFxx == 1 || kb_value == scan_f9) record_visitor_line();
    if (kb_value >= scan_f1 && kb_value <= scan_f10) record_function_key(kb_value - scan_f1 + 1);
    if (term.int_clean_flag == 1) {
        term.int_buffpek = 0;
        blank_reply_rows();
    }
    term.int_clean_flag = 1;
    term.int_buffpek = 0;
    blank_monitor_row(1);
    if (term.clean_flag_onFxx == 1) {
        term.ext_buffpek = 0;
        blank_monitor_row(2);
        send_clear_display();
    }
    if (kb_value >= scan_f1 && kb_value <= scan_f8) return prepared_text(kb_value - scan_f1, kb_value == scan_f1);
    if (kb_value == scan_f9) clear_lcd_mon();
    return 0;
}
