// The monitor routines: characters and texts at a place on the PC screen, and fault messages.
#include "terminal/monitor.h"

#include <algorithm>
#include <cstring>

#include "platform/console.h"

// Puts glyphs and texts at a column and row of the PC screen, prints fault messages, and breaks
// long notices into rows. The cast to an unsigned byte keeps codes from 0x80 up from turning
// negative.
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
    // The blanks have wiped what a longer text left behind; the text must start where they did.
    gotoxy(kolumn, rad);
    con_putglyphs(string);
}

void error_message(const char* error_string) {
    con_printf("\nERROR !\n-------\n%s\n", error_string);
}

int break_notice(const char* text, NoticeRows rows) {
    const int length = static_cast<int>(std::strlen(text));
    int from = 0;
    int count = 0;
    while (count < notice_rows_most) {
        while (from < length && text[from] == ' ') ++from;
        if (from >= length) break;
        int take = std::min(notice_columns, length - from);
        int next = from + take;
        if (from + take < length) {
            // The last blank that ends a word within the row (or just after it).
            int blank = from + notice_columns;
            while (blank > from && text[blank] != ' ') --blank;
            // With from 0, length 100 and the last blank in reach at 70, take becomes 70 and next
            // 71. Without a blank the search stops at from, and the word is cut after 79
            // characters.
            if (blank > from) {
                take = blank - from;
                next = blank + 1;
            }
        }
        std::memset(rows[count], ' ', notice_columns);
        std::memcpy(rows[count], text + from, static_cast<std::size_t>(take));
        rows[count][notice_columns] = '\0';
        ++count;
        from = next;
    }
    // Text beyond the fourth row is dropped; an empty or all-blank text gives 0.
    return count;
}
