// The 80x25 cell screen.
#include "pc/text_screen.h"

#include <algorithm>
#include <cstring>

// Keeps a grid of cells and a cursor counted from 1, and reports changes to an optional listener.
// Bytes given to print either move the cursor or go through put_glyph into a cell; both paths
// share line_feed, which scrolls once the cursor is on the last row. Cells and cursor are updated
// before the listener is called, so it can read the new state back from the model.
ScreenModel::ScreenModel() { clrscr(); }

void ScreenModel::gotoxy(int x, int y) {
    if (x < 1 || x > columns || y < 1 || y > rows) return;
    x_ = x;
    y_ = y;
    if (listener_) listener_->cursor_moved(x_, y_);
}

void ScreenModel::clrscr() {
    for (auto& row : cells_) row.fill(Cell{});
    x_ = 1;
    y_ = 1;
    if (listener_) {
        listener_->screen_changed();
        listener_->cursor_moved(x_, y_);
    }
}

void ScreenModel::print(std::uint8_t ch) {
    switch (ch) {
    case '\n':
        x_ = 1;
        line_feed();
        break;
    case '\r':
        x_ = 1;
        break;
    case '\b':
        if (x_ > 1) --x_;
        break;
    case '\a':
        if (listener_) listener_->bell();
        return;
    default:
        put_glyph(ch);
        // put_glyph has already reported the cursor, so this skips the report below.
        return;
    }
    if (listener_) listener_->cursor_moved(x_, y_);
}

void ScreenModel::put_glyph(std::uint8_t ch) {
    Cell& c = cells_[y_ - 1][x_ - 1];
    c.ch = ch;
    if (listener_) listener_->cell_changed(x_, y_, c);
    // The cursor never rests past column 80: a glyph at (80, 25) is stored, the rows scroll, and
    // the cursor ends at (1, 25).
    if (++x_ > columns) {
        x_ = 1;
        line_feed();
    }
    if (listener_) listener_->cursor_moved(x_, y_);
}

void ScreenModel::line_feed() {
    if (y_ < rows)
        ++y_;
    else
        scroll_up();
}

void ScreenModel::scroll_up() {
    // Source and target overlap; copying from the top down reads each row before it is
    // overwritten. The last row keeps its old cells until the fill.
    std::move(cells_.begin() + 1, cells_.end(), cells_.begin());
    cells_.back().fill(Cell{});
    if (listener_) listener_->screen_changed();
}

// dest needs two bytes per cell, 4000 for the full screen; a refused rectangle leaves it
// untouched.
bool ScreenModel::gettext(int left, int top, int right, int bottom, void* dest) const {
    if (left < 1 || top < 1 || right > columns || bottom > rows || left > right || top > bottom) return false;
    auto* out = static_cast<std::uint8_t*>(dest);
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) {
            const Cell& c = cell(x, y);
            *out++ = c.ch;
            *out++ = c.attr;
        }
    return true;
}

bool ScreenModel::puttext(int left, int top, int right, int bottom, const void* source) {
    if (left < 1 || top < 1 || right > columns || bottom > rows || left > right || top > bottom) return false;
    auto* in = static_cast<const std::uint8_t*>(source);
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) {
            Cell& c = cells_[y - 1][x - 1];
            c.ch = *in++;
            c.attr = *in++;
            if (listener_) listener_->cell_changed(x, y, c);
        }
    if (listener_) listener_->cursor_moved(x_, y_);
    return true;
}

std::string ScreenModel::row_text(int y) const {
    std::string s(columns, ' ');
    for (int x = 1; x <= columns; ++x) s[x - 1] = static_cast<char>(cell(x, y).ch);
    return s;
}
