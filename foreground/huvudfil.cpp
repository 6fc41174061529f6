// The foreground program's spine: start-up, the polling loop with its idle clock, shutdown.
#include "foreground/huvudfil.h"

#include <ctime>

#include "platform/clock.h"
#include "terminal/conversation_record.h"
#include "terminal/lcd.h"
#include "terminal/line_watch.h"
#include "terminal/link.h"
#include "terminal/messages.h"
#include "terminal/monitor.h"
#include "terminal/reply_line.h"
#include "terminal/setup.h"
#include "terminal/state.h"
#include "terminal/visitor_line.h"

namespace {

// term.light remembers what the door was last told, so ESC Q goes out for the first key after
// darkness and not for each key that follows.
void backlight_on_if_dark() {
    if (term.light == 0) {
        serial_out(0x1B);
        serial_out('Q');
        term.light = 1;
    }
}

void enter_waiting_state() {
    clear_lcd_mon();
    // 0x84 is the letter ä in code page 437.
    record_event("v\x84ntar");
    show_waiting_text();
    serial_out(0x1B);
    serial_out('R');
    // Kept in step with the ESC R just sent; otherwise the next key would not switch the backlight
    // on again.
    term.light = 0;
    term.int_clean_flag = 1;
    restart_idle_clock();
}

}  // namespace

// Returns error_flag unchanged unless a keyboard fails or the operator presses ESC. Both keyboards
// are polled in each pass, even when the first has just failed.
std::uint8_t main_loop_pass(std::uint8_t error_flag) {
    std::uint8_t return_value = check_ext_kb();
    if (return_value == poll_failure) {
        error_message(msg::external_keyboard_fault);
        error_flag = poll_failure;
    } else if (return_value != poll_nothing) {
        backlight_on_if_dark();
        ext_char(return_value);
        restart_idle_clock();
    }

    return_value = check_int_kb();
    if (return_value == poll_failure) {
        error_message(msg::internal_keyboard_fault);
        error_flag = poll_failure;
    } else if (return_value == key_esc) {
        error_message(msg::aborted_with_esc);
        error_flag = key_esc;
    } else if (return_value != poll_nothing) {
        backlight_on_if_dark();
        int_char(return_value);
        restart_idle_clock();
    }

    // Tested after both polls, so a key taken in this pass has already restarted the clock.
    if (Idletime() == 1) enter_waiting_state();
    // Skipped in the pass that ends the loop.
    if (error_flag == 0) watch_door_line();
    return error_flag;
}

int tamburo_run() {
    // Comes before the port and the display are touched, so a faulty setup file ends the run with
    // nothing to close.
    if (read_setup() != 0) return exit_setup_fault;
    init_comport();
    initmeny();
    init_lcd();
    delay(1000);
    clear_lcd_mon();
    show_waiting_text();
    // After the start-up's screens, so that a notice about the record stays in sight.
    record_event("start tamburo2");
    // Restarted last, so the one-second delay and the start-up's screens do not count as idle
    // time.
    restart_idle_clock();
    term.int_clean_flag = 1;

    std::uint8_t error_flag = 0;
    while (error_flag == 0) error_flag = main_loop_pass(error_flag);

    // Called before the closing event is recorded and while the serial line is still open.
    record_lines();
    record_event(error_flag == poll_failure ? "slut (tangentbordet fungerar inte)" : "slut");
    CloseSerialCom();
    // A keyboard that failed is a failure of the run, not a normal end.
    return error_flag == poll_failure ? exit_source_failure : exit_normal;
}
