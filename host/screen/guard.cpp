// The guard: each whole token checked, and held to what libvterm 0.1.4 survives, before it
// reaches the model.
#include <algorithm>
#include <cstring>

#include "host/screen/impl.h"
#include "pc/cp437.h"

// The width of the glyph REP would repeat, or 0 when repeating it is unsafe: none yet or one of
// width 0 (libvterm loops forever), or one with combining characters (whose widths add up).
int HostScreen::Impl::rep_width() {
    char32_t c = last_code_point;
    if (c == 0) return 0;
    if (c < 0x80) return 1;
    std::uint8_t g = probe_glyph(c);
    return (g & 4) ? 0 : (g & 3);
}

std::uint8_t HostScreen::Impl::probe_glyph(char32_t c) {
    auto it = probe_cache.find(c);
    if (it != probe_cache.end()) return it->second;
    if (!probe) {
        probe = vterm_new(2, 10);
        vterm_set_utf8(probe, 1);
        probe_screen = vterm_obtain_screen(probe);
        vterm_screen_reset(probe_screen, 1);
    }
    std::string s = "\r\x1b[2KA";
    cp437::append_utf8(s, c);
    vterm_input_write(probe, s.data(), s.size());
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(probe), &pos);
    VTermScreenCell cell;
    vterm_screen_get_cell(probe_screen, VTermPos{0, 0}, &cell);
    bool combining = cell.chars[1] != 0;
    int width = combining ? 0 : std::clamp(pos.col - 1, 0, 3);
    auto g = static_cast<std::uint8_t>(width | (combining ? 4 : 0));
    if (probe_cache.size() > 4096) probe_cache.clear();
    probe_cache.emplace(c, g);
    return g;
}

void HostScreen::Impl::emit_token(const std::string& bytes) {
    flush_if_full();
    pending += bytes;
    note_not_text();
}

void HostScreen::Impl::emit_control(unsigned char c) {
    ByteClass cls = byte_classes[c];
    if (state == State::ground && cls != ByteClass::other && (run_active || run_may_start())) {
        run_byte(c, cls);
        return;
    }
    if (run_active) end_run();
    flush_if_full();
    pending += static_cast<char>(c);
    note_not_text();
    if (c == 0x0E) gl = 1;  // SO
    if (c == 0x0F) gl = 0;  // SI
}

void HostScreen::Impl::emit_escape(char f) {
    if (run_active) end_run();
    std::string& s = token;
    s.assign("\x1b").append(intermed) += f;
    if (intermed.empty()) {
        // An escape whose final byte is 0x40-0x5F is the 7-bit form of a C1 control.
        switch (f) {
        case '7':
            emit_token(s);
            capture_saved_cursor();
            return;
        case '8':
            emit_token(s);
            hold_restored_cursor();
            refresh_look();
            return;
        case '=': keypad = true; break;
        case '>': keypad = false; break;
        case 'c':
            reset_tracked();
            if (cursor_style > 0) cursor_style = 0;  // a full reset gives the terminal's own style back
            set_look(0);
            break;
        case 'n': gl = 2; break;
        case 'o': gl = 3; break;
        case '~': gr = 1; break;
        case '}': gr = 2; break;
        case '|': gr = 3; break;
        case 'N': single_shift = 2; break;
        case 'O': single_shift = 3; break;
        default: break;
        }
    } else if (intermed.size() == 1 && intermed[0] >= '(' && intermed[0] <= '+') {
        // Designations libvterm knows: US ASCII, the UK set, DEC line drawing.
        if (f == 'B' || f == 'A' || f == '0') charset[intermed[0] - '('] = f;
    }
    emit_token(s);
}

// libvterm keeps the saved cursor where it was when the screen gets smaller, and brings it back
// outside the screen; the next glyph is written past the end of its buffer. Held at the edge, as
// a terminal does.
void HostScreen::Impl::hold_restored_cursor() {
    sync();
    VTermPos pos;
    vterm_state_get_cursorpos(st, &pos);
    if (pos.row >= 0 && pos.row < rows && pos.col >= 0 && pos.col < cols) return;
    int row = std::clamp(pos.row, 0, rows - 1), col = std::clamp(pos.col, 0, cols - 1);
    if (origin) {  // CUP counts from the margins under DECOM
        auto tb = reply_numbers(query("\x1bP$qr\x1b\\"));
        auto lr = reply_numbers(query("\x1bP$qs\x1b\\"));
        if (tb.size() >= 3) row -= static_cast<int>(tb[1]) - 1;
        if (lr.size() >= 3 && left_right_margins) col -= static_cast<int>(lr[1]) - 1;
    }
    std::string cup;
    append_cup(cup, std::max(row, 0) + 1, std::max(col, 0) + 1);
    write_model(cup.data(), cup.size());
}

void HostScreen::Impl::emit_csi(char f) {
    bool plain = leader.empty() && intermed.empty();
    if (plain && f == 'm') {
        std::string& s = token;
        s.assign("\x1b[");
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i].value >= 0) append_number(s, args[i].value);
            if (i + 1 < args.size()) s += args[i].more ? ':' : ';';
        }
        s += 'm';
        take_sgr(s.data(), s.size());
        return;
    }
    if (run_active && plain && f == 'K' && args.size() == 1 && args[0].value <= 2) {
        // An erase in line that came in pieces stays in the run, as it would have whole (see skip).
        kept += "\x1b[";
        if (args[0].value >= 0) kept += static_cast<char>('0' + args[0].value);
        kept += 'K';
        note_not_text();
        if (kept.size() >= run_cut_at) try_cut();
        return;
    }
    if (run_active) end_run();

    bool set_reset = (f == 'h' || f == 'l') && intermed.empty() && (leader.empty() || leader == "?");
    if (set_reset) {
        // libvterm acts on the first mode only; terminals act on each. One sequence per mode.
        for (const Arg& a : args) {
            if (a.value < 0) continue;
            if (leader == "?" && (a.value == 47 || a.value == 1047 || a.value == 1049)) note_buffer_switch(f == 'h');
            std::string& s = token;
            s.assign("\x1b[").append(leader);
            append_number(s, a.value);
            s += f;
            emit_token(s);
            bool on = f == 'h';
            if (leader.empty()) {
                if (a.value == 4) insert = on;
                if (a.value == 20) newline = on;
            } else {
                note_dec_mode(a.value, on);
                if (on && (a.value == 1048 || a.value == 1049)) capture_saved_cursor();
                if (!on && (a.value == 1048 || a.value == 1049)) {
                    hold_restored_cursor();
                    refresh_look();
                }
            }
        }
        return;
    }
    if (plain && f == 'b') {
        int width = rep_width();
        if (width == 2) {
            // libvterm puts the repeats two columns apart up to the margin; one that starts in
            // the last column is written past the end of the row.
            sync();
            VTermPos pos;
            vterm_state_get_cursorpos(st, &pos);
            const VTermLineInfo* info = vterm_state_get_lineinfo(st, pos.row);
            int row_width = info && info->doublewidth ? cols / 2 : cols;
            long count = std::max(args[0].value, 1L);
            long room = row_width - pos.col;
            if (room % 2 == 1 && count >= room - 1) count = room - 1;
            args.resize(1);
            args[0] = {count, false};
            if (count <= 0) width = 0;
        }
        if (width == 0) {
            close_text();
            text_last = false;
            return;
        }
    }
    std::string& s = token;
    s.assign("\x1b[").append(leader);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].value >= 0) append_number(s, args[i].value);
        if (i + 1 < args.size()) s += args[i].more ? ':' : ';';
    }
    s += intermed;
    s += f;
    bool rep = plain && f == 'b';
    emit_token(s);
    if (rep) text_last = true;  // REP draws glyphs: a pending wrap may follow it like text
    if (plain && (f == 'r' || f == 's')) region_dirty = true;
    if (leader == ">" && intermed.empty()) note_key_modifier_mode(f);
    if (intermed.empty() && f == 'u' && (leader == ">" || leader == "<" || leader == "="))
        note_keyboard_flags(leader[0]);
    if (leader.empty() && intermed == "!" && f == 'p') soft_reset();
    if (plain && f == 'u') refresh_look();                              // the cursor restored
    if (leader.empty() && intermed == " " && f == 'q') {
        // Kept as written: libvterm reads 0 (the terminal's own style) as 1, a blinking block.
        int style = args.empty() || args[0].value < 0 ? 0 : static_cast<int>(args[0].value);
        if (style <= 6) cursor_style = style;
    }
}

// SGR does not end the skip: it is replayed if the part it is in is dropped. It changes nothing
// a pending wrap depends on, so `text_last` stands.
void HostScreen::Impl::take_sgr(const char* in, std::size_t in_length) {
    // libvterm gets the look's number as its foreground and nothing else: it cannot misread
    // what it does not know (58;5;1 would be blink and bold to it), and every cell it writes or
    // erases carries the look it was given.
    // What follows ESC [ (parameters and the final m), when it fits in a word, with the number
    // before it finds what it led to last time.
    SgrMemo* set = nullptr;
    std::uint64_t key = 0;
    if (in_length - 2 <= sizeof key) {
        for (std::size_t i = 2; i < in_length; ++i) key |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * (i - 2));
        if (const SgrMemo* memo = memo_find(key)) {
            look_now = memo->after;
            return emit_look_sgr(memo->out, memo->out_length);
        }
        set = memo_set(key);
    }
    const std::uint32_t before = look_now;
    Look look = looks[look_now];
    sgr_args.clear();
    sgr_args.push_back({-1, false});
    for (std::size_t i = 2; i + 1 < in_length; ++i) {
        char c = in[i];
        if (c >= '0' && c <= '9') {
            SgrArg& a = sgr_args.back();
            a.value = std::min(arg_max, (a.value < 0 ? 0 : a.value * 10) + (c - '0'));
        } else if (c == ';' || c == ':') {
            sgr_args.back().more = c == ':';
            sgr_args.push_back({-1, false});
        }
    }
    apply_sgr(look, sgr_args);
    look_now = intern(look);
    write_look_sgr();
    if (set && sgr_out.size() <= sizeof set->out) {
        set[1] = set[0];
        set[0].key = key;
        set[0].before = before;
        set[0].after = look_now;
        set[0].out_length = static_cast<std::uint8_t>(sgr_out.size());
        std::memcpy(set[0].out, sgr_out.data(), sgr_out.size());
    }
    emit_look_sgr(sgr_out.data(), sgr_out.size());
}

// An OSC may set the title; a DCS changes nothing on the screen (libvterm only answers status
// requests, which nobody reads here), so it is not handed over at all.
void HostScreen::Impl::emit_string() {
    if (!string_is_osc) {
        close_text();
        return;
    }
    if (run_active) end_run();
    token.assign("\x1b]").append(string_body).append("\x1b\\");
    emit_token(token);
}
