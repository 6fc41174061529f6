// The prepared texts of F1 to F8, as both programs show them.
#include "terminal/function_texts.h"

#include "terminal/lcd.h"
#include "terminal/monitor.h"
#include "terminal/state.h"

std::uint8_t prepared_text(int row, bool with_call_signal) {
    const char* text = term.f_str[row];
    print_monitor_string(1, 1, text);
    if (with_call_signal) call_signal();
    return static_cast<std::uint8_t>(print_lcd_string(1, 1, text));
}
