// The state libvterm keeps to itself or has no getter for: the modes, the character sets, the
// saved cursor and the pen, as the program last set them.
#include <algorithm>

#include "host/screen/impl.h"

// A full reset, as libvterm does it: the mouse and its encoding stay as they were.
void HostScreen::Impl::reset_tracked() {
    keypad = insert = newline = origin = false;
    autowrap = true;
    cursor_keys = left_right_margins = bracketed_paste = focus_reports = false;
    modify_other_keys = -1;
    std::fill(std::begin(keyboard_pushes), std::end(keyboard_pushes), 0);
    std::fill(std::begin(keyboard_flags_set), std::end(keyboard_flags_set), false);
    std::fill(std::begin(charset), std::end(charset), 0);
    gl = 0;
    gr = 1;
    single_shift = 0;
    region_dirty = true;
}

void HostScreen::Impl::capture_saved_cursor() {
    sync();
    saved.valid = true;
    vterm_state_get_cursorpos(st, &saved.pos);
    saved.look = current_look();
    saved.visible = visible;
}

const HostScreen::Modes& HostScreen::Impl::modes() {
    sync();
    Modes& m = modes_view;
    auto tb = reply_numbers(query("\x1bP$qr\x1b\\"));
    auto lr = reply_numbers(query("\x1bP$qs\x1b\\"));
    if (tb.size() >= 3) {
        m.scroll_top = static_cast<int>(tb[1]) - 1;
        m.scroll_bottom = tb[2] == rows ? -1 : static_cast<int>(tb[2]);
    }
    if (lr.size() >= 3) {
        m.scroll_left = static_cast<int>(lr[1]) - 1;
        m.scroll_right = lr[2] == cols ? -1 : static_cast<int>(lr[2]);
    }
    m.left_right_margins = left_right_margins;
    m.origin = origin;
    m.autowrap = autowrap;
    m.cursor_keys = cursor_keys;
    m.bracketed_paste = bracketed_paste;
    m.focus_reports = focus_reports;
    m.mouse = mouse;
    m.mouse_encoding = mouse_encoding;
    m.keypad = keypad;
    m.insert = insert;
    m.newline = newline;
    for (int i = 0; i < 4; ++i) m.charset[i] = charset[i] ? charset[i] : 'B';
    m.gl = gl;
    m.gr = gr;
    m.modify_other_keys = modify_other_keys;
    for (int i = 0; i < 2; ++i) {
        m.keyboard_pushes[i] = keyboard_pushes[i];
        m.keyboard_flags_set[i] = keyboard_flags_set[i];
    }
    return m;
}

// A DEC private mode set or reset, one at a time (see the guard).
void HostScreen::Impl::note_dec_mode(long mode, bool on) {
    switch (mode) {
    case 1: cursor_keys = on; break;
    case 6: origin = on; break;
    case 7: autowrap = on; break;
    case 69:
        left_right_margins = on;
        region_dirty = true;
        break;
    case 1000:
    case 1002:
    case 1003: mouse = on ? static_cast<int>(mode) : 0; break;
    case 1004: focus_reports = on; break;
    case 1005:
    case 1006:
    case 1015: mouse_encoding = on ? static_cast<int>(mode) : 0; break;
    case 2004: bracketed_paste = on; break;
    default: break;
    }
}

// A soft reset (CSI ! p), which libvterm 0.1.4 ignores, as a terminal does it: the pen, insert
// and origin mode, the margins, cursor keys and keypad, autowrap, the character sets and the
// cursor shown back to their defaults, and the saved cursor at home with the default pen. The
// cursor stays where it is, its pending wrap (if any) gone.
void HostScreen::Impl::soft_reset() {
    sync();
    VTermPos pos;
    vterm_state_get_cursorpos(st, &pos);
    std::string s = "\x1b[0m\x1b[4l\x1b[?6l\x1b[r";
    if (left_right_margins) s += "\x1b[s";  // without DECLRMM, CSI s saves the cursor
    s += "\x1b[?1l\x1b>\x1b[?7h\x1b[?25h\x1b(B\x1b)B\x1b*B\x1b+B\x0f\x1b~";
    s += "\x1b[H\x1b" "7";
    append_cup(s, pos.row + 1, pos.col + 1);
    write_model(s.data(), s.size());
    insert = origin = cursor_keys = keypad = false;
    autowrap = true;
    std::fill(std::begin(charset), std::end(charset), 'B');
    gl = 0;
    gr = 1;
    region_dirty = true;
    set_look(0);
    capture_saved_cursor();
    text_last = false;
}

// xterm's key modifier options: CSI > 4 ; n m sets modifyOtherKeys, CSI > 4 m resets it and
// CSI > 4 n disables it.
void HostScreen::Impl::note_key_modifier_mode(char f) {
    if (args.empty() || args[0].value != 4) return;
    if (f == 'm') modify_other_keys = args.size() >= 2 && args[1].value >= 0 ? static_cast<int>(args[1].value) : 0;
    if (f == 'n') modify_other_keys = 0;
}

// The extended keyboard protocol, on the stack of the screen shown: CSI > flags u pushes,
// CSI < n u pops n entries (one by default; a pop that empties the stack resets the flags) and
// CSI = flags ; how u changes the flags of the entry on top.
void HostScreen::Impl::note_keyboard_flags(char how) {
    sync();
    const int screen = altscreen ? 1 : 0;
    int& pushes = keyboard_pushes[screen];
    if (how == '>') {
        if (pushes < max_keyboard_pushes) ++pushes;
    } else if (how == '<') {
        long n = args.empty() || args[0].value < 1 ? 1 : args[0].value;
        pushes = n >= pushes ? 0 : pushes - static_cast<int>(n);
        if (pushes == 0) keyboard_flags_set[screen] = false;
    } else if (pushes == 0) {
        keyboard_flags_set[screen] = true;
    }
}

// The screen is about to switch buffers: the looks of the one left are kept for it.
void HostScreen::Impl::note_buffer_switch(bool to_alternate) {
    if (looks.size() == zeroed_look + 1) return;
    sync();
    if (altscreen == to_alternate) return;
    other_buffer_looks.clear();
    look_marks.assign(looks.size(), 0);
    VTermScreenCell cell;
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) {
            vterm_screen_get_cell(vs, VTermPos{row, col}, &cell);
            std::uint32_t n = look_number_of(cell);
            if (!look_marks[n]) other_buffer_looks.push_back(n);
            look_marks[n] = 1;
        }
}

std::uint32_t HostScreen::Impl::current_look() {
    VTermValue v;
    vterm_state_get_penattr(st, VTERM_ATTR_FOREGROUND, &v);
    std::uint32_t n = look_number(v.color);
    return n < looks.size() ? n : 0;
}

// libvterm's pen was put back (a restored cursor): the stream's pen is that one now.
void HostScreen::Impl::refresh_look() {
    sync();
    set_look(current_look());
}

std::uint32_t HostScreen::Impl::intern(const Look& l) {
    if (l == Look{}) return 0;
    if (auto it = look_ids.find(l); it != look_ids.end()) return it->second;
    if (free_looks.empty() && looks.size() >= max_looks) collect_looks();
    std::uint32_t n;
    if (!free_looks.empty()) {
        n = free_looks.back();
        free_looks.pop_back();
        looks[n] = l;
    } else {
        n = static_cast<std::uint32_t>(looks.size());
        looks.push_back(l);
    }
    look_ids.emplace(l, n);
    return n;
}

// The table is full: the looks no cell, pen or saved cursor uses any more are let go.
void HostScreen::Impl::collect_looks() {
    sync();
    look_marks.assign(looks.size(), 0);
    VTermScreenCell cell;
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) {
            vterm_screen_get_cell(vs, VTermPos{row, col}, &cell);
            look_marks[look_number_of(cell)] = 1;
        }
    for (std::uint32_t n : other_buffer_looks) look_marks[n] = 1;
    look_marks[current_look()] = 1;
    look_marks[saved.look] = 1;
    look_marks[look_now] = 1;
    free_looks.clear();
    sgr_memo.fill(SgrMemo{});  // the numbers it holds may be given to other looks now
    for (std::uint32_t n = static_cast<std::uint32_t>(looks.size()); n-- > zeroed_look + 1;) {
        if (look_marks[n]) continue;
        look_ids.erase(looks[n]);
        looks[n] = Look{};
        free_looks.push_back(n);
    }
    if (free_looks.empty()) {
        // Every one is on the screen: the oldest numbers show the default look from now on.
        look_ids.clear();
        looks.resize(zeroed_look + 1);
    }
}

// A cell as libvterm would hold it had it read every SGR itself, where it has the attribute.
void HostScreen::Impl::libvterm_cell(VTermPos pos, VTermScreenCell* out) {
    sync();
    vterm_screen_get_cell(vs, pos, out);
    const Look& l = look_of(*out);
    VTermColor default_fg, default_bg;
    vterm_state_get_default_colors(st, &default_fg, &default_bg);
    auto colour = [](const GivenColour& c, const VTermColor& fallback) {
        VTermColor v = fallback;
        if (c.form == GivenColour::sixteen || c.form == GivenColour::indexed) vterm_color_indexed(&v, c.a);
        if (c.form == GivenColour::direct) vterm_color_rgb(&v, c.a, c.b, c.c);
        return v;
    };
    out->fg = colour(l.fg, default_fg);
    out->bg = colour(l.bg, default_bg);
    out->attrs.bold = (l.attrs & Look::bold) != 0;
    out->attrs.underline = l.underline > 3 ? 1 : l.underline;
    out->attrs.italic = (l.attrs & Look::italic) != 0;
    out->attrs.blink = (l.attrs & Look::blink) != 0;
    out->attrs.reverse = (l.attrs & Look::reverse) != 0;
    out->attrs.strike = (l.attrs & Look::strike) != 0;
    out->attrs.font = l.font;
}

// The SGR that gives libvterm the pen's number (see take_sgr).
void HostScreen::Impl::write_look_sgr() {
    const std::uint32_t number = look_now;
    // As short as the number allows: the 16 colours, the 256, then direct colours.
    sgr_out.assign("\x1b[0");
    if (number >= 2 && number < 8) {
        sgr_out += ";3";
        sgr_out += static_cast<char>('0' + number);
    } else if (number >= 8 && number < 16) {
        sgr_out += ";9";
        sgr_out += static_cast<char>('0' + number - 8);
    } else if (number >= 16 && number < 256) {
        sgr_out += ";38;5;";
        append_number(sgr_out, number);
    } else if (number != 0) {
        sgr_out += ";38;2;";
        append_number(sgr_out, number >> 16);
        sgr_out += ';';
        append_number(sgr_out, number >> 8 & 0xFF);
        sgr_out += ';';
        append_number(sgr_out, number & 0xFF);
    }
    sgr_out += 'm';
}

void HostScreen::Impl::emit_look_sgr(const char* sgr, std::size_t n) {
    text_open = false;
    if (run_active) {
        last_sgr = static_cast<long>(kept.size());
        kept.append(sgr, n);
        if (kept.size() >= run_cut_at) try_cut();
        return;
    }
    flush_if_full();
    pending.append(sgr, n);
}
