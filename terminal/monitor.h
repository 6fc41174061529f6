// The monitor routines: characters and texts at a place on the PC screen, and fault messages.
#pragma once

#include <cstdint>

void print_monitor_char(std::int16_t kolumn, std::int16_t rad, char tecken);
void print_monitor_string(std::int16_t kolumn, std::int16_t rad, const char* string);
void error_message(const char* error_string);

// The program's banner (each program has its own); always 0.
std::int16_t initmeny();
