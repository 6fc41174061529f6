// The 80x25 text screen as cells with a cursor, the way DOS video memory holds it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct Cell {
    std::uint8_t ch = ' ';
    std::uint8_t attr = 0x07;
};

// Told about every change, so that a renderer can draw it at once.
class ScreenListener {
public:
    virtual ~ScreenListener() = default;
    virtual void cell_changed(int x, int y, Cell cell) = 0;
    // Everything changed (clear or scroll): redraw the whole screen.
    virtual void screen_changed() = 0;
    virtual void cursor_moved(int x, int y) = 0;
    virtual void bell() = 0;
};

class ScreenModel {
public:
    static constexpr int columns = 80;
    static constexpr int rows = 25;

    ScreenModel();

    void set_listener(ScreenListener* listener) { listener_ = listener; }

    // Coordinates outside the screen are ignored, as DOS does.
    void gotoxy(int x, int y);
    int wherex() const { return x_; }
    int wherey() const { return y_; }
    void clrscr();

    // The output stream: LF moves to the start of the next row (scrolling at the bottom), CR to
    // the start of the row, BS one column left, BEL rings; every other byte is a glyph.
    void print(std::uint8_t ch);
    // A glyph at the cursor, then the cursor moves on (to the next row after column 80).
    void put_glyph(std::uint8_t ch);

    bool gettext(int left, int top, int right, int bottom, void* dest) const;
    bool puttext(int left, int top, int right, int bottom, const void* source);

    const Cell& cell(int x, int y) const { return cells_[y - 1][x - 1]; }
    // A row's characters as code page 437 bytes, trailing blanks kept (80 bytes).
    std::string row_text(int y) const;

private:
    void line_feed();
    void scroll_up();

    std::array<std::array<Cell, columns>, rows> cells_{};
    int x_ = 1;
    int y_ = 1;
    ScreenListener* listener_ = nullptr;
};
