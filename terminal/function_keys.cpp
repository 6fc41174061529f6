// The operator's function keys: prepared texts, the call signal, clearing, and the F10 command.
#include "terminal/function_keys.h"

#include <cstdlib>

#include "platform/clock.h"
#include "platform/console.h"
#include "terminal/conversation_record.h"
#include "terminal/function_texts.h"
#include "terminal/lcd.h"
#include "terminal/line_window.h"
#include "terminal/link.h"
#include "terminal/messages.h"
#include "terminal/monitor.h"
#include "terminal/setup.h"
#include "terminal/state.h"

namespace {

constexpr std::uint8_t scan_f1 = 59;
constexpr std::uint8_t scan_f8 = 66;
constexpr std::uint8_t scan_f9 = 67;
constexpr std::uint8_t scan_f10 = 68;
constexpr int f10_row = 8;

// Every extended key finishes the reply; with the setup flag it takes the visitor's text too.
void clear_for_function_key() {
    term.int_clean_flag = 1;
    term.int_buffpek = 0;
    if (term.clean_flag_onFxx == 1) {
        blank_monitor_row(1);
        term.ext_buffpek = 0;
        blank_monitor_row(2);
        for (const char* b = "\x1bL\x1bJ"; *b; ++b) serial_out(*b);
    } else {
        blank_reply_rows();
    }
}

// The command may rewrite setup.dat, so the link comes back as after start-up, with what the
// file says now.
void run_f10_command() {
    clear_lcd_mon();
    delay(100);
    CloseSerialCom();
    run_command(term.f_str[f10_row]);
    if (read_setup() != 0) std::exit(1);
    init_comport();
    initmeny();
    init_lcd();
    clear_lcd_mon();
    show_waiting_text();
    term.int_clean_flag = 1;
}

void f10() {
    if (term.f_str[f10_row][0] != '\0') {
        run_f10_command();
        return;
    }
    error_message(msg::f10_undefined);
    delay(4000);
    clrscr();
}

}  // namespace

std::uint8_t function_key(std::uint8_t kb_value) {
    // The lines as they stood, then the key that finished or cleared them.
    record_reply();
    if (term.clean_flag_onFxx == 1 || kb_value == scan_f9) record_visitor_line();
    if (kb_value >= scan_f1 && kb_value <= scan_f10) record_function_key(kb_value - scan_f1 + 1);
    clear_for_function_key();
    if (kb_value >= scan_f1 && kb_value <= scan_f8)
        return prepared_text(kb_value - scan_f1, kb_value == scan_f1);
    if (kb_value == scan_f9) clear_lcd_mon();
    if (kb_value == scan_f10) f10();
    return 0;
}
