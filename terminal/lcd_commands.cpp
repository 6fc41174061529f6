// The door display's commands both programs send alike: the letter translation, cursor-addressed
// texts, clearing, the initialisation, the bell, the call signal and the closing sequence.
#include "terminal/lcd.h"

#include <initializer_list>

#include "platform/clock.h"
#include "platform/console.h"
#include "terminal/conversation_record.h"
#include "terminal/state.h"

namespace {

constexpr std::uint8_t esc = 0x1B;

void send(std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) serial_out(b);
}

// The bell rings four times while the backlight flashes; every step is followed by 300 ms and
// the last one leaves the light on, as it was when the key came.
constexpr const char* call_signal_steps[] = {
    "\x07\x1bR", "\x07\x1bQ", "\x07\x1bR", "\x1bQ\x07", "\x1bR", "\x1bQ", "\x1bR", "\x1bQ",
};

}  // namespace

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
char lcd_upper(char tecken) { return (tecken >= 'a' && tecken <= 'z') ? static_cast<char>(tecken - 'a' + 'A') : tecken; }

std::int16_t send_lcd_address(std::int16_t kolumn, std::int16_t rad) {
    serial_out(esc);
    serial_out('Y');
    serial_out(static_cast<std::int16_t>(rad + 31));
    return serial_out(static_cast<std::int16_t>(kolumn + 31));
}

std::int16_t print_lcd_string(std::int16_t kolumn, std::int16_t rad, const char* string) {
    std::int16_t result = send_lcd_address(kolumn, rad);
    for (; result == 0 && *string; ++string) result = serial_out(lcd_upper(*string));
    return result;
}

void clear_lcd_mon() {
    record_lines();
    term.int_buffpek = 0;
    term.ext_buffpek = 0;
    clrscr();
    send_clear_display();
}

void send_clear_display() { send({esc, 'L', esc, 'J'}); }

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

void call_signal() {
    for (const char* step : call_signal_steps) {
        for (const char* b = step; *b; ++b) serial_out(static_cast<std::uint8_t>(*b));
        delay(300);
    }
}

void send_closing_sequence() {
    for (std::uint8_t b : closing_sequence) serial_out(b);
}
