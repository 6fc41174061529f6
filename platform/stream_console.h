// A console that is only a stream of lines on a descriptor: the resident program's installing and
// removing runs write their messages to standard output this way, as an ordinary command does.
#pragma once

#include "platform/console.h"

// Text is code page 437 and goes out as UTF-8; line feed, carriage return, backspace, tab and bell
// pass as they are, so the terminal's own line discipline treats them as for any program. Each
// print is one write, so a message that is followed by a fork or an exit is never lost in a buffer.
// There is no screen and no keyboard: positions read 1, gettext and puttext fail, no key waits.
class StreamConsole : public Console {
public:
    explicit StreamConsole(int fd = 1) : fd_(fd) {}

    void gotoxy(int, int) override {}
    int wherex() override { return 1; }
    int wherey() override { return 1; }
    void clrscr() override {}
    void print(const char* text, std::size_t length) override;
    void put_glyph(std::uint8_t ch) override;
    bool kbhit() override { return false; }
    int getch() override { return 0; }
    bool gettext(int, int, int, int, void*) override { return false; }
    bool puttext(int, int, int, int, const void*) override { return false; }
    int run_command(const char*) override { return -1; }

private:
    void write_all(const char* bytes, std::size_t length);
    int fd_;
};
