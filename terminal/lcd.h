// The door display protocol: the bytes sent to the door unit and the routines that send them.
#pragma once

#include <cstdint>

// One byte to the door unit, with the display's letters; 0 queued, 6 failed.
std::int16_t serial_out(std::int16_t varde);
std::int16_t print_lcd_char(std::int16_t kolumn, std::int16_t rad, char tecken);
std::int16_t print_lcd_string(std::int16_t kolumn, std::int16_t rad, const char* string);
void clear_lcd_mon();
void init_lcd();
void bell();
// Backlight off, ESC 'i', form feed: the last bytes before the port closes.
void send_closing_sequence();
