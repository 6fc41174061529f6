// The door display protocol: translation of the Swedish letters, the byte send with its retries,
// cursor-addressed characters and texts, the initialisation and closing sequences.
#include "lcd.h"

#include <initializer_list>

#include "asynch.h"
#include "clock.h"
#include "console.h"
#include "state.h"

namespace {

constexpr std::uint8_t esc = 0x1B;

// The display has no å, ä or ö of its own at these codes: å and ä are drawn with the
// user-defined capitals, ö with the display's own character.
std::uint8_t display_code(std::int16_t varde) {
    auto byte = static_cast<std::uint8_t>(varde & 0xFF);
    switch (byte) {
    case 0x86: case 0x8F: return 0x02;  // å Å
    case 0x84: case 0x8E: return 0x03;  // ä Ä
    case 0x94: case 0x99: return 0xEF;  // ö Ö
    default: return byte;
    }
}

// toupper of the default locale: only a to z change.
char upper(char tecken) { return (tecken >= 'a' && tecken <= 'z') ? static_cast<char>(tecken - 'a' + 'A') : tecken; }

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

void send(std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) serial_out(b);
}

void send_address(std::int16_t kolumn, std::int16_t rad, std::int16_t* last_result) {
    serial_out(esc);
    serial_out('Y');
    serial_out(static_cast<std::int16_t>(rad + 31));
    *last_result = serial_out(static_cast<std::int16_t>(kolumn + 31));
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
    std::int16_t ignored;
    send_address(kolumn, rad, &ignored);
    return serial_out(upper(tecken));
}

std::int16_t print_lcd_string(std::int16_t kolumn, std::int16_t rad, const char* string) {
    std::int16_t result;
    send_address(kolumn, rad, &result);
    for (; result == 0 && *string; ++string) result = serial_out(upper(*string));
    return result;
}

void clear_lcd_mon() {
    term.int_buffpek = 0;
    term.ext_buffpek = 0;
    clrscr();
    send({esc, 'L', esc, 'J'});
}

void init_lcd() {
    send({esc, 'E', '1', 0x04, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F, 0x00});  // å
    send({esc, 'E', '2', 0x04, 0x04, 0x0A, 0x11, 0x1F, 0x11, 0x11, 0x00});  // Å
    send({esc, 'E', '3', 0x0A, 0x04, 0x0A, 0x11, 0x1F, 0x11, 0x11, 0x00});  // Ä
    delay(10);
    for (std::uint8_t n = '1'; n <= '4'; ++n) {
        send({esc, n, '1', static_cast<std::uint8_t>('B' + (n - '1'))});
        delay(100);
    }
    send({0x0C});
    send({esc, 'Q'});
    term.light = 1;
    send({esc, 'v'});
}

void bell() { serial_out(0x07); }

void send_closing_sequence() { send({esc, 'R', esc, 'i', 0x0C}); }
