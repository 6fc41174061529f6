// The monitor routines: characters and texts at a place on the PC screen, and fault messages.
#include "monitor.h"

#include "console.h"

void print_monitor_char(std::int16_t kolumn, std::int16_t rad, char tecken) {
    gotoxy(kolumn, rad);
    con_putglyph(static_cast<std::uint8_t>(tecken));
}

void print_monitor_string(std::int16_t kolumn, std::int16_t rad, const char* string) {
    static constexpr char blank_row[] =
        "                                                                               ";
    static_assert(sizeof blank_row == 80);
    gotoxy(kolumn, rad);
    con_putglyphs(blank_row);
    gotoxy(kolumn, rad);
    con_putglyphs(string);
}

void error_message(const char* error_string) {
    con_printf("\nERROR !\n-------\n%s\n", error_string);
}
