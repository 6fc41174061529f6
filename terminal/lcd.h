// The door display protocol: the bytes sent to the door unit and the routines that send them.
#pragma once

#include <cstdint>

// Each program has its own serial_out and print_lcd_char (its own link to the door unit and its
// own letter case); the other routines here are shared and send through them.

// One byte to the door unit, with the display's letters; 0 sent, else the program's failure code.
std::int16_t serial_out(std::int16_t varde);
std::int16_t print_lcd_char(std::int16_t kolumn, std::int16_t rad, char tecken);
// The foreground's send for its last bytes: as serial_out, but a full queue is waited for only
// while patience_ms lasts (each 10 ms pause is taken from it), and not at all once an end is
// requested again; 0 queued, 6 not.
std::int16_t serial_out_within(std::int16_t varde, unsigned& patience_ms);

std::int16_t print_lcd_string(std::int16_t kolumn, std::int16_t rad, const char* string);
void clear_lcd_mon();
// ESC 'L', ESC 'J': all four rows blank.
void send_clear_display();
void init_lcd();
void bell();
// Backlight off, ESC 'i', form feed: the last bytes before the port closes.
inline constexpr std::uint8_t closing_sequence[] = {0x1B, 'R', 0x1B, 'i', 0x0C};
void send_closing_sequence();
// Four bells while the backlight flashes, 300 ms after each step; the light ends on.
void call_signal();

// The byte the display shows for a character (å ä ö and their capitals translated).
std::uint8_t display_code(std::int16_t varde);
// Upper case as the C library's toupper: a to z only.
char lcd_upper(char tecken);
// ESC 'Y' and the cell; the result of sending the column byte.
std::int16_t send_lcd_address(std::int16_t kolumn, std::int16_t rad);
