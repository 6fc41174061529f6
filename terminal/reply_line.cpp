// The foreground program's operator side: keys from the console, extended keys to the function keys.
#include "terminal/reply_line.h"

#include "platform/console.h"
#include "terminal/function_keys.h"
#include "terminal/line_window.h"
#include "terminal/state.h"

namespace {

constexpr int scan_f1 = 59;
constexpr int scan_f10 = 68;

}  // namespace

std::uint8_t check_int_kb() {
    term.extended = 0;
    // A keyboard that failed is reported once every key it gave before has been handled.
    if (!kbhit()) return keyboard_failed() ? poll_failure : poll_nothing;
    int key = getch();
    if (key == 0) {
        key = getch();
        term.extended = 1;
    }
    const auto code = static_cast<std::uint8_t>(key);
    if (code == key_backspace || code == key_enter) return code;
    if (code == key_esc || (term.extended == 1 && key >= scan_f1 && key <= scan_f10)) {
        term.int_clean_flag = 1;
        return code;
    }
    // A control key is read and dropped: it is not text, and the door would take it for a command.
    // Ctrl+F keeps its in-band meaning, a failed keyboard; Ctrl+E already reads as no key.
    if (term.extended == 0 && code != poll_failure && is_control_character(code)) return poll_nothing;
    // A full reply swallows keys until it is finished; a pending clear will make room.
    return reply_line_takes() ? code : poll_nothing;
}

std::uint8_t int_char(std::uint8_t kb_value) {
    if (term.extended == 1) return function_key(kb_value);
    return reply_char(reply_line(), kb_value, false);
}
