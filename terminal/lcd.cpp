// The foreground program's byte send, over the queued serial library with its retries, and its
// upper-cased cursor-addressed character.
#include "terminal/lcd.h"

#include "platform/asynch.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "terminal/state.h"

// An ESC typed while a byte is being sent (or another request to end) cuts the send short and is
// left where it is, for the loop to read and end on: until then every further send gives up after
// its first offer. Every other key is left alone, for the loop.
std::int16_t serial_out(std::int16_t varde) {
    const std::uint8_t byte = display_code(varde);
    for (int tries = 0;;) {
        int status = wrtch_a1(term.port, byte);
        if (end_requested()) return 6;
        if (status == asynch_ok) return 0;
        if (status != asynch_queue_full) return 6;
        ++tries;
        delay(10);
        if (tries > 1000) return 6;
    }
}

std::int16_t serial_out_within(std::int16_t varde, unsigned& patience_ms) {
    const std::uint8_t byte = display_code(varde);
    for (;;) {
        int status = wrtch_a1(term.port, byte);
        if (status == asynch_ok) return 0;
        if (status != asynch_queue_full || patience_ms == 0 || end_requested()) return 6;
        unsigned pause = patience_ms < 10 ? patience_ms : 10;
        delay(pause);
        patience_ms -= pause;
    }
}

std::int16_t print_lcd_char(std::int16_t kolumn, std::int16_t rad, char tecken) {
    send_lcd_address(kolumn, rad);
    return serial_out(lcd_upper(tecken));
}
