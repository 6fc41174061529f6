// The pop-up terminal: the conversation with the door unit over whatever the screen shows, from
// the hot key to ESC.
#include "resident/popup.h"

#include <cstdio>

#include "platform/bioscom.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "resident/resident_terminal.h"
#include "resident/tambres.h"
#include "terminal/conversation_record.h"
#include "terminal/idle_clock.h"
#include "terminal/lcd.h"
#include "terminal/line_watch.h"
#include "terminal/line_window.h"
#include "terminal/messages.h"
#include "terminal/monitor.h"
#include "terminal/state.h"

namespace {

constexpr std::int16_t hot_key_action = 1;
constexpr std::uint8_t end_by_esc = 27;
// The 80x25 text screen, two bytes a cell.
constexpr int screen_bytes = 80 * 25 * 2;

// The ready text of a quiet minute stands on the reply's row while the reply goes on where it
// was (its flag kept): the reply's next letter finds the row blank.
bool ready_text_on_reply_row = false;

void light_if_dark() {
    if (term.light == 0) {
        serial_out(0x1B);
        serial_out('Q');
        term.light = 1;
    }
}

// "Tamburo klar" at row 1; when the port could not be opened or has gone, why, at the foot of
// the monitor, as the foreground program shows it.
void show_ready_text() {
    gotoxy(1, 1);
    con_printf("%s", msg::ready);
    show_line_notice();
}

// The device and speed in the terminal's title while the pop-up is open (the port of setup.dat
// as the installing run read it; the speed from its line-settings byte).
void show_line_title() {
    static constexpr int speeds[] = {110, 150, 300, 600, 1200, 2400, 4800, 9600};
    char title[160];
    std::snprintf(title, sizeof title, "tambres2: COM%d %s, %d bit/s", term.port + 1, bioscom_device(term.port),
                  speeds[(term.settings >> 5) & 7]);
    con_title(title);
}

// A minute without a key: the display re-initialised, cleared and dark; the pop-up stays open.
void idle_handling() {
    init_lcd();
    clear_lcd_mon();
    record_event("v\x84ntar");
    serial_out(0x1B);
    serial_out('R');
    term.light = 0;
    show_ready_text();
    ready_text_on_reply_row = true;
    restart_idle_clock();
}

}  // namespace

std::int16_t initmeny() {
    clear_lcd_mon();
    gotoxy(1, 1);
    con_printf("%s %s\n", tambres::program, msg::company_short);
    con_printf("%s", msg::esc_aborts);
    return 0;
}

void CloseTerminal() { send_closing_sequence(); }

std::uint8_t popup_pass(std::uint8_t error_flag) {
    std::uint8_t return_value = check_ext_kb();
    if (return_value == resident_failure) {
        error_message(msg::external_keyboard_fault);
        error_flag = resident_failure;
        // The pass has decided to end: the keyboard poll below takes a key that is there, but
        // must not sleep until the idle minute is up.
        wake_by(calendar_time());
    } else if (return_value != resident_nothing) {
        light_if_dark();
        ext_char(return_value);
        restart_idle_clock();
    }

    // Also when the door poll has just ended the conversation: a key of the same pass is handled.
    char ch = 0;
    return_value = check_int_kb(&ch);
    if (return_value == scan_esc) {
        clear_lcd_mon();
        error_flag = end_by_esc;
    } else if (return_value >= scan_f1 && return_value <= scan_f10) {
        light_if_dark();
        func_key(return_value);
        ready_text_on_reply_row = false;  // the key blanks the row itself
        restart_idle_clock();
    } else if (return_value == resident_failure) {
        error_message(msg::internal_keyboard_fault);
        error_flag = resident_failure;
    } else if (return_value != resident_nothing) {
        light_if_dark();
        const auto c = static_cast<std::uint8_t>(ch);
        if (ready_text_on_reply_row && c >= 0x20 && term.int_clean_flag == 0) blank_monitor_row(1);
        if (c >= 0x20) ready_text_on_reply_row = false;
        int_char(c);
        restart_idle_clock();
    }

    if (Idletime() == 1) idle_handling();
    // A line that went is shown at once; one that came back gets the door unit set up afresh.
    if (error_flag == 0) watch_door_line();
    return error_flag;
}

void Tamburo(IV_EVENT* EventPekare) {
    if (EventPekare->key.action != hot_key_action) return;
    const int cur_x = wherex();
    const int cur_y = wherey();
    // A whole text screen; the handler's stack has room for it.
    std::uint8_t screensave[4096];
    static_assert(sizeof screensave >= screen_bytes);
    gettext(1, 1, 80, 25, screensave);
    clrscr();

    // The installing run's port and settings, every time.
    bioscom(bioscom_init, static_cast<char>(term.settings & 0xFF), term.port);
    show_line_title();
    init_lcd();
    initmeny();
    delay(1000);
    clear_lcd_mon();
    // Before the ready text, whose port notice the record has after the start; a notice about
    // the record itself stays in sight below it.
    record_event("start tambres2");
    show_ready_text();
    // A line missing from the start; its going and coming back later are the loop's to record.
    if (term.line_notice[0] != '\0') record_line_state(term.line_notice);
    restart_idle_clock();
    term.int_clean_flag = 1;
    ready_text_on_reply_row = false;

    std::uint8_t error_flag = 0;
    while (error_flag == 0) error_flag = popup_pass(error_flag);

    clear_lcd_mon();
    record_event(error_flag == resident_failure ? "slut (tangentbordet fungerar inte)" : "slut");
    CloseTerminal();
    gotoxy(1, 1);
    con_printf("%s\n", msg::popup_ended);
    con_printf("%s\n", msg::stays_resident);
    delay(1000);
    puttext(1, 1, 80, 25, screensave);
    gotoxy(cur_x, cur_y);
}
