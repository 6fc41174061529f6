// The bytes that repaint a real terminal exactly from the model, and the 80x25 snapshot a
// resident copy reads.
#include <algorithm>

#include "host/screen/impl.h"
#include "pc/cp437.h"

// Paints every cell from the model, then puts back the state around the cells (see the header
// for the order and why).
std::string HostScreen::Impl::restore_sequence(bool repaint) {
    const Modes m = modes();
    VTermPos cursor_pos;
    vterm_state_get_cursorpos(st, &cursor_pos);
    bool phantom = text_last && m.autowrap && !m.left_right_margins && last_damage.start_row == cursor_pos.row &&
                   last_damage.start_col == cursor_pos.col && last_damage.end_row == cursor_pos.row + 1;

    std::string out;
    out.reserve(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * 2 + 256);
    // A known ground to paint on: cursor hidden, no margins, absolute positions, no insert,
    // ASCII in GL.
    out += "\x1b[?25l\x1b[0m\x1b(B\x0f\x1b[4l\x1b[?6l\x1b[?69l\x1b[r";
    // The program's screen buffer, should the copy have left the other one on: 1047 switches
    // without clearing or saving the cursor (1049 would overwrite the cursor ?1049l brings back).
    if (repaint) append_dec_mode(out, 1047, altscreen);
    std::uint32_t current = 0;  // the look last written; the ground above is the default one
    VTermScreenCell cell;
    for (int row = 0; repaint && row < rows; ++row) {
        append_cup(out, row + 1, 1);
        // The row erased whole first: a terminal then holds its erased cells as never written
        // (a copy from it carries no trailing blanks), whatever the copy wrote there.
        if (current != 0) out += "\x1b[0m";
        current = 0;
        out += "\x1b[2K";
        const VTermLineInfo* info = vterm_state_get_lineinfo(st, row);
        int width = cols;
        if (info && info->doublewidth) {
            out += info->doubleheight == 1 ? "\x1b#3" : info->doubleheight == 2 ? "\x1b#4" : "\x1b#6";
            width = cols / 2;
        } else {
            out += "\x1b#5";
        }
        int col = 0;
        while (col < width) {
            vterm_screen_get_cell(vs, VTermPos{row, col}, &cell);
            std::uint32_t number = look_number_of(cell);
            if (cell.chars[0] == 0) {
                // Erased cells are erased again with their pen, not painted as spaces; in the
                // default pen the row's erase did it.
                int n = 1;
                VTermScreenCell next;
                while (col + n < width) {
                    vterm_screen_get_cell(vs, VTermPos{row, col + n}, &next);
                    if (next.chars[0] != 0 || look_number_of(next) != number) break;
                    ++n;
                }
                if (number != 0) {
                    if (number != current) append_sgr(out, looks[number]);
                    current = number;
                    out += "\x1b[";
                    append_number(out, n);
                    out += 'X';
                }
                col += n;
                if (col < width) {
                    out += "\x1b[";
                    append_number(out, n);
                    out += 'C';
                }
                continue;
            }
            if (number != current) append_sgr(out, looks[number]);
            current = number;
            if (cell.chars[0] == 0xFFFFFFFF) {  // the right half of a wide character cut in two
                out += ' ';
                ++col;
                continue;
            }
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) cp437::append_utf8(out, cell.chars[i]);
            col += std::max<int>(cell.width, 1);
        }
    }

    // The cursor that DECRC and ?1049l bring back; a program that saved none finds the home
    // position and the default pen there, as a terminal starts.
    append_cup(out, std::clamp(saved.pos.row, 0, rows - 1) + 1, std::clamp(saved.pos.col, 0, cols - 1) + 1);
    append_sgr(out, saved.valid ? looks[saved.look] : Look{});
    append_dec_mode(out, 25, saved.valid ? saved.visible : true);
    out += "\x1b" "7";
    out += "\x1b[?25l";

    // Margins, then origin mode (both home the cursor), then autowrap.
    if (m.scroll_top != 0 || m.scroll_bottom != -1) {
        out += "\x1b[";
        append_number(out, m.scroll_top + 1);
        out += ';';
        append_number(out, m.scroll_bottom == -1 ? rows : m.scroll_bottom);
        out += 'r';
    }
    if (m.left_right_margins) {
        out += "\x1b[?69h\x1b[";
        append_number(out, m.scroll_left + 1);
        out += ';';
        append_number(out, m.scroll_right == -1 ? cols : m.scroll_right);
        out += 's';
    }
    if (m.origin) append_dec_mode(out, 6, true);
    append_dec_mode(out, 7, m.autowrap);

    int row = cursor_pos.row + 1, col = cursor_pos.col + 1;
    if (m.origin) {
        row -= m.scroll_top;
        if (m.left_right_margins) col -= m.scroll_left;
    }
    append_cup(out, row, col);
    if (phantom) {
        // The program's last glyph stands at the right margin with the wrap still to come: draw
        // it again so the terminal holds the same pending wrap.
        vterm_screen_get_cell(vs, cursor_pos, &cell);
        append_sgr(out, look_of(cell));
        if (cell.chars[0] == 0 || cell.chars[0] == 0xFFFFFFFF) out += ' ';
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] && cell.chars[0] != 0xFFFFFFFF; ++i)
            cp437::append_utf8(out, cell.chars[i]);
    }
    // The pen the program draws with next.
    append_sgr(out, looks[current_look()]);

    // Modes a program sets and a resident copy's drawing may have changed.
    append_dec_mode(out, 1, m.cursor_keys);
    out += m.keypad ? "\x1b=" : "\x1b>";
    append_dec_mode(out, 2004, m.bracketed_paste);
    append_dec_mode(out, 1004, m.focus_reports);
    if (m.mouse) append_dec_mode(out, m.mouse, true);
    else out += "\x1b[?1003l\x1b[?1002l\x1b[?1000l";
    if (m.mouse_encoding) append_dec_mode(out, m.mouse_encoding, true);
    else out += "\x1b[?1006l\x1b[?1005l\x1b[?1015l";
    out += m.insert ? "\x1b[4h" : "\x1b[4l";
    out += m.newline ? "\x1b[20h" : "\x1b[20l";
    append_dec_mode(out, 5, reverse_screen);
    if (m.modify_other_keys >= 0) {
        out += "\x1b[>4;";
        append_number(out, m.modify_other_keys);
        out += 'm';
    }
    if (cursor_style >= 0) {
        out += "\x1b[";
        append_number(out, cursor_style);
        out += " q";
    }
    // The character sets last: everything above was drawn in ASCII.
    for (int i = 0; i < 4; ++i) {
        out += '\x1b';
        out += static_cast<char>('(' + i);
        out += m.charset[i];
    }
    static constexpr const char* gl_shifts[] = {"\x0f", "\x0e", "\x1bn", "\x1bo"};
    static constexpr const char* gr_shifts[] = {"", "\x1b~", "\x1b}", "\x1b|"};
    out += gl_shifts[m.gl & 3];
    if (m.gr != 1) out += gr_shifts[m.gr & 3];
    if (single_shift == 2) out += "\x1bN";
    if (single_shift == 3) out += "\x1bO";
    if (visible) out += "\x1b[?25h";
    return out;
}

void HostScreen::Impl::snapshot_cp437(std::uint8_t cells[4000], int* cursor_x, int* cursor_y) {
    sync();
    VTermScreenCell cell;
    for (int y = 0; y < 25; ++y) {
        for (int x = 0; x < 80; ++x) {
            std::uint8_t* out = cells + (y * 80 + x) * 2;
            if (y >= rows || x >= cols) {
                out[0] = ' ';
                out[1] = 0x07;
                continue;
            }
            libvterm_cell(VTermPos{y, x}, &cell);
            char32_t c = cell.chars[0];
            if (c == 0 || c == 0xFFFFFFFF) out[0] = ' ';
            else out[0] = cp437::from_unicode(c).value_or('?');
            auto pc = [&](VTermColor colour, bool foreground) {
                if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour))
                    return foreground ? 7 : 0;
                if (VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx < 16)
                    return ansi_to_pc[colour.indexed.idx & 7] + (colour.indexed.idx & 8);
                vterm_screen_convert_color_to_rgb(vs, &colour);
                return nearest_pc_colour(colour.rgb.red, colour.rgb.green, colour.rgb.blue);
            };
            int fg = pc(cell.fg, true);
            int bg = pc(cell.bg, false);
            if (cell.attrs.bold && fg < 8) fg += 8;  // bold shows bright, as on the PC
            if (cell.attrs.reverse) std::swap(fg, bg);
            out[1] = static_cast<std::uint8_t>(bg << 4 | fg);
        }
    }
    VTermPos pos;
    vterm_state_get_cursorpos(st, &pos);
    *cursor_x = std::clamp(pos.col + 1, 1, 80);
    *cursor_y = std::clamp(pos.row + 1, 1, 25);
}

std::string HostScreen::Impl::plain_modes_sequence() {
    const Modes& m = modes();
    std::string out;
    if (m.cursor_keys) out += "\x1b[?1l";
    if (m.keypad) out += "\x1b>";
    if (m.bracketed_paste) out += "\x1b[?2004l";
    if (m.focus_reports) out += "\x1b[?1004l";
    if (m.mouse) out += "\x1b[?1003l\x1b[?1002l\x1b[?1000l";
    if (m.mouse_encoding) out += "\x1b[?1006l\x1b[?1005l\x1b[?1015l";
    if (m.modify_other_keys > 0) out += "\x1b[>4;0m";
    // The pop-up's colours as it draws them, not turned round by the program's reverse screen.
    if (reverse_screen) out += "\x1b[?5l";
    // The operator types with the cursor in sight, in the terminal's own style.
    if (!visible) out += "\x1b[?25h";
    if (cursor_style > 0) out += "\x1b[0 q";
    // Pushed whatever the program did: a terminal keeps the flags per screen, and one that has
    // no such protocol ignores both the push and the pop.
    out += "\x1b[>0u";
    return out;
}
