// The record of the conversations, as the terminal logic sees it.
#include "terminal/conversation_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/record.h"
#include "terminal/monitor.h"
#include "terminal/state.h"

namespace {

// The monitor row of the record's notice: below the conversation and the pop-up's port notice.
constexpr int notice_row = 4;
// A prepared text is recorded by its first words, enough to tell which it was.
constexpr int first_words = 4;

// A notice the first time the record could not be written; the cursor stays where it was.
void show_problem() {
    const char* problem = record_take_problem();
    if (!*problem) return;
    const int x = wherex(), y = wherey();
    print_monitor_string(1, notice_row, problem);
    gotoxy(x, y);
}

void write_event(const char* what, const char* text, int length) {
    if (!recording()) return;
    char line[512];
    const std::time_t now = calendar_time();
    std::tm local{};
    localtime_r(&now, &local);
    std::size_t n = std::strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S ", &local);
    int added = std::snprintf(line + n, sizeof line - n, "%s", what);
    if (added > 0) n += std::min<std::size_t>(static_cast<std::size_t>(added), sizeof line - n - 1);
    if (text && length > 0 && n + 2 < sizeof line) {
        line[n++] = ':';
        line[n++] = ' ';
        for (int i = 0; i < length && n + 1 < sizeof line; ++i) {
            // A 0 byte from the door would end the line early: it shows as a blank.
            line[n++] = text[i] ? text[i] : ' ';
        }
    }
    line[n] = '\0';
    record_line(line);
    show_problem();
}

}  // namespace

void record_event(const char* what) { write_event(what, nullptr, 0); }

void record_reply() {
    if (term.int_buffpek > 0 && !term.reply_recorded) write_event("svar", term.int_buff, term.int_buffpek);
    term.reply_recorded = 1;
}

void record_visitor_line() {
    if (term.ext_buffpek > 0 && !term.visitor_recorded) write_event("bes\x94kare", term.ext_buff, term.ext_buffpek);
    term.visitor_recorded = 1;
}

void record_lines() {
    record_reply();
    record_visitor_line();
}

void record_function_key(int number) {
    if (!recording()) return;
    char key[8];
    std::snprintf(key, sizeof key, "F%d", number);
    const char* text = number >= 1 && number <= 8 ? term.f_str[number - 1] : number == 10 ? term.f_str[8] : "";
    int length = 0;
    for (int words = 0; text[length] && length < 79; ++length) {
        if (text[length] == ' ' && length > 0 && text[length - 1] != ' ' && ++words == first_words) break;
    }
    write_event(key, text, length);
}

void record_line_state(const char* problem) {
    if (*problem) write_event("linjen borta", problem, static_cast<int>(std::strlen(problem)));
    else record_event("linjen tillbaka");
}
