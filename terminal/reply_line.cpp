// The operator's side: keys from the PC keyboard and the reply line.
#include "reply_line.h"

#include "console.h"
#include "function_keys.h"
#include "line_window.h"
#include "state.h"

namespace {

constexpr int scan_f1 = 59;
constexpr int scan_f10 = 68;

}  // namespace

std::uint8_t check_int_kb() {
    term.extended = 0;
    if (!kbhit()) return poll_nothing;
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
    // A full reply swallows keys until it is finished; a pending clear will make room.
    if (term.int_buffpek < line_length || term.int_clean_flag == 1) return code;
    return poll_nothing;
}

std::uint8_t int_char(std::uint8_t kb_value) {
    if (term.extended == 1) return function_key(kb_value);
    if (term.int_clean_flag == 1) {
        term.int_buffpek = 0;
        blank_reply_rows();
        term.int_clean_flag = 0;
    }
    if (kb_value == key_enter) {
        // The reply stays on both screens until the next key clears it.
        term.int_clean_flag = 1;
        return 0;
    }
    if (kb_value == key_backspace) return line_backspace(reply_line());
    return line_store(reply_line(), static_cast<char>(kb_value));
}
