// The DOS-style text console the terminal logic writes to and reads keys from, behind a seam.
#pragma once

#include <cstddef>
#include <cstdint>

// One implementation talks to the user's terminal (posix_console.h), one is a fake for tests.
// Text is code page 437 throughout; coordinates count from 1 (80 columns by 25 rows).
class Console {
public:
    virtual ~Console() = default;

    virtual void gotoxy(int x, int y) = 0;
    virtual int wherex() = 0;
    virtual int wherey() = 0;
    virtual void clrscr() = 0;

    // The printf/puts stream: line feed acts as CR LF, CR, backspace and bell act as on the DOS
    // console, and every other byte shows its glyph.
    virtual void print(const char* text, std::size_t length) = 0;
    // A character written into the cell at the cursor as its glyph, whatever its value; the
    // cursor moves on by one.
    virtual void put_glyph(std::uint8_t ch) = 0;
    // A run of glyphs, as one operation (one write to the terminal).
    virtual void put_glyphs(const char* text, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) put_glyph(static_cast<std::uint8_t>(text[i]));
    }

    virtual bool kbhit() = 0;
    // The key as DOS gives it: the character, or 0 followed on the next call by a scan code.
    virtual int getch() = 0;
    // True when the operator has asked to end: an ESC waits among the keys not yet read, or a
    // request to end came another way (a signal, say). Reads no key: every other key stays for
    // getch, and the ESC too.
    virtual bool end_requested() { return false; }
    // True when the keyboard has failed for good (its input ended while the screen is still
    // there) and no key is left to read.
    virtual bool keyboard_failed() { return false; }

    // Rectangles of (character, attribute) byte pairs, row by row, corners inclusive.
    virtual bool gettext(int left, int top, int right, int bottom, void* dest) = 0;
    virtual bool puttext(int left, int top, int right, int bottom, const void* source) = 0;

    // Hands the terminal to a command line run by the shell, in the terminal's normal mode, and
    // takes it back afterwards. Returns the shell's status.
    virtual int run_command(const char* command) = 0;

    // The terminal's title, where the operator sees it beside the screen (the window's title
    // bar); the title from before comes back at the end where the terminal keeps one. Text in
    // code page 437; nothing in it acts as a control.
    virtual void set_title(const char*) {}
    // How many rows of the screen, from the top, the terminal shows: 25, or fewer on a smaller
    // terminal (24 on the common 80x24 one).
    virtual int visible_rows() { return 25; }
};

// The console every operation below goes to; programs and tests install their own.
void install_console(Console* console);
Console& current_console();

void gotoxy(int x, int y);
int wherex();
int wherey();
void clrscr();
bool kbhit();
int getch();
bool end_requested();
bool keyboard_failed();
bool gettext(int left, int top, int right, int bottom, void* dest);
bool puttext(int left, int top, int right, int bottom, const void* source);

// printf-style output to the console stream (see Console::print).
void con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void con_puts(const char* text);
// Glyphs into cells at the cursor: nothing here acts as a control byte.
void con_putglyph(std::uint8_t ch);
void con_putglyphs(const char* text);
int run_command(const char* command);
void con_title(const char* text);
int visible_rows();
