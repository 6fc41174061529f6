// The monitor routines: characters and texts at a place on the PC screen, and fault messages.
#pragma once

#include <cstdint>

void print_monitor_char(std::int16_t kolumn, std::int16_t rad, char tecken);
void print_monitor_string(std::int16_t kolumn, std::int16_t rad, const char* string);
void error_message(const char* error_string);

// A notice (why the door line is not open) broken into rows between words, each padded with
// blanks to 79 columns, as print_monitor_string blanks them; a word longer than a row is cut
// where the row ends. Returns how many rows it takes, at most four.
inline constexpr int notice_columns = 79;
inline constexpr int notice_rows_most = 4;
using NoticeRows = char[notice_rows_most][notice_columns + 1];
int break_notice(const char* text, NoticeRows rows);

// The program's banner (each program has its own); always 0.
std::int16_t initmeny();
