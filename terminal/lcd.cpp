// The foreground program's byte send, over the queued serial library with its retries, and its
// upper-cased cursor-addressed character.
#include "lcd.h"

#include "asynch.h"
#include "clock.h"
#include "console.h"
#include "state.h"

namespace {

// A key typed while a byte is being sent is consumed here, whole: an extended key is two reads,
// and leaving its scan code behind would hand the operator's line a stray character.
bool esc_pressed() {
    if (!kbhit()) return false;
    int key = getch();
    if (key == 0) {
        getch();
        return false;
    }
    return key == key_esc;
}

}  // namespace

std::int16_t serial_out(std::int16_t varde) {
    const std::uint8_t byte = display_code(varde);
    for (int tries = 0;;) {
        int status = wrtch_a1(term.port, byte);
        if (esc_pressed()) return 6;
        if (status == asynch_ok) return 0;
        if (status != asynch_queue_full) return 6;
        ++tries;
        delay(10);
        if (tries > 1000) return 6;
    }
}

std::int16_t print_lcd_char(std::int16_t kolumn, std::int16_t rad, char tecken) {
    send_lcd_address(kolumn, rad);
    return serial_out(lcd_upper(tecken));
}
