// What the parts of the host's screen model share: its limits, the pen, the sequences it writes
// and reads, and the model's state. Private to host/screen/.
#pragma once

#include <vterm.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/screen/model.h"

namespace screen_parts {

// libvterm decodes a write's text into a stack array as long as the rest of the write, so a write
// of a few megabytes overflows the stack: writes stay near this size.
inline constexpr std::size_t write_limit = 16384;
// libvterm's argument array holds 16; a 17th writes past it.
inline constexpr int arg_limit = 16;
// Counts beyond any screen mean the same as the screen's edge.
inline constexpr long arg_max = 9999;
// An OSC changes nothing on the screen beyond the title, so a long one is cut short.
inline constexpr std::size_t string_limit = 1024;
// The skip cuts once it holds this much, and parses all it holds when no cut is found by the
// limit (a line longer than that); the host's memory stays small either way.
inline constexpr std::size_t run_cut_at = 65536;
inline constexpr std::size_t run_limit = 4 * run_cut_at;
inline constexpr std::size_t pen_replay_limit = 512;
// Looks kept beside libvterm at most; past it those no cell uses any more are let go.
inline constexpr std::size_t max_looks = 1 << 16;
// Pushes of keyboard flags counted per screen: more than a terminal keeps, so that popping the
// count empties its stack whatever it dropped.
inline constexpr int max_keyboard_pushes = 1024;

inline constexpr char32_t replacement = 0xFFFD;
// A wide character on a screen one column wide is written past the end of libvterm's row.
inline constexpr int min_cols = 2;

// How bytes in the ground state are taken: the plain text the skip may pass over, the controls
// it may pass over, and the rest.
enum class ByteClass : std::uint8_t { other, printable, line_feed, carriage_return, motion };

constexpr std::array<ByteClass, 256> make_byte_classes() {
    std::array<ByteClass, 256> t{};
    for (int c = 0x20; c < 0x7F; ++c) t[c] = ByteClass::printable;
    t['\n'] = t['\v'] = t['\f'] = ByteClass::line_feed;
    t['\r'] = ByteClass::carriage_return;
    t['\t'] = t['\b'] = ByteClass::motion;
    return t;
}
inline constexpr std::array<ByteClass, 256> byte_classes = make_byte_classes();

// The PC's 16 colours, in the order of its attribute nibble, for the nearest match of a colour.
struct Rgb {
    int r, g, b;
};
inline constexpr std::array<Rgb, 16> pc_palette = {{{0, 0, 0},       {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
                                             {170, 0, 0},     {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
                                             {85, 85, 85},    {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
                                             {255, 85, 85},   {255, 85, 255}, {255, 255, 85}, {255, 255, 255}}};
// The terminal's colours 0-7 are black, red, green, yellow, blue, magenta, cyan, white; the PC
// numbers them black, blue, green, cyan, red, magenta, brown, grey.
inline constexpr std::array<std::uint8_t, 8> ansi_to_pc = {0, 4, 2, 6, 1, 5, 3, 7};

// A colour as the program gave it: the default, one of the 16 by 30-37 and 90-97 (40-47 and
// 100-107), an index by 38;5 (48;5, 58;5), or direct by 38;2 (48;2, 58;2). A terminal keeps the
// form: 38;5;1 is not 31 to it.
struct GivenColour {
    enum Form : std::uint8_t { none, sixteen, indexed, direct };
    std::uint8_t form = none;
    std::uint8_t a = 0, b = 0, c = 0;  // the index in a, or red, green, blue
    bool operator==(const GivenColour&) const = default;
};

// One cell's look: every attribute a terminal shows, as the program gave it. libvterm 0.1.4 keeps
// only some of them (no dim, conceal, overline, dotted or dashed underline, underline colour, nor
// the form of a colour), so each look the program uses gets a number that libvterm carries as
// the cell's foreground colour, and the looks are kept here beside it.
struct Look {
    enum : std::uint16_t {
        bold = 1, dim = 2, italic = 4, blink = 8, rapid_blink = 16, reverse = 32, conceal = 64, strike = 128,
        overline = 256
    };
    std::uint16_t attrs = 0;
    std::uint8_t underline = 0;  // 0 none, 1 single, 2 double, 3 curly, 4 dotted, 5 dashed
    std::uint8_t font = 0;
    GivenColour fg, bg, ul;
    bool operator==(const Look&) const = default;
};

struct LookHash {
    std::size_t operator()(const Look& l) const {
        std::uint64_t h = l.attrs | std::uint64_t{l.underline} << 16 | std::uint64_t{l.font} << 24;
        auto mix = [&](const GivenColour& c) {
            h = h * 0x100000001B3ull ^ (c.form | c.a << 8 | c.b << 16 | std::uint32_t{c.c} << 24);
        };
        mix(l.fg);
        mix(l.bg);
        mix(l.ul);
        return static_cast<std::size_t>(h ^ h >> 29);
    }
};

// The SGR parameters, each with the sub-parameters that follow it after ':'.
struct SgrArg {
    long value;  // -1 when missing
    bool more;   // a ':' follows
};

inline void append_number(std::string& out, long n) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}
int nearest_pc_colour(int r, int g, int b);
// An extended colour at args[i] (38, 48 or 58): its form and the parameters it takes, as xterm
// reads both the ';' and the ':' forms. Returns the index of the last parameter it used.
std::size_t extended_colour(const std::vector<SgrArg>& args, std::size_t i, GivenColour& out);
// The look after an SGR, from the look before it.
void apply_sgr(Look& l, const std::vector<SgrArg>& args);
void append_colour(std::string& out, const GivenColour& c, int base);
// The whole look from a reset, so that whatever pen the terminal was left with does not matter.
void append_sgr(std::string& out, const Look& l);
void append_cup(std::string& out, int row, int col);
void append_dec_mode(std::string& out, int mode, bool on);
// The numbers of a reply such as "ESC P 1 $ r 5 ; 20 r ESC \" or "CSI ? 6 ; 1 $ y" (the first
// eight; no reply the model asks for has more). Asked after every change of the margins, so
// held without an allocation.
struct ReplyNumbers {
    std::array<long, 8> numbers{};
    std::size_t count = 0;
    std::size_t size() const { return count; }
    long operator[](std::size_t i) const { return numbers[i]; }
};
ReplyNumbers reply_numbers(const std::string& reply);
// An SGR whose first parameter is 0 or missing makes the pen before it irrelevant.
inline bool sgr_starts_with_reset(std::string_view sgr) {
    std::size_t end = sgr.find_first_of(";:m", 2);
    return sgr.find_first_not_of('0', 2) >= end;
}
// The length of an erase in line at p that the skip takes as it is (CSI K, 0K, 1K, 2K), or 0.
inline std::size_t erase_in_line_length(const unsigned char* p, const unsigned char* end) {
    if (end - p < 3 || p[1] != '[') return 0;
    if (p[2] == 'K') return 3;
    return end - p >= 4 && p[2] >= '0' && p[2] <= '2' && p[3] == 'K' ? 4 : 0;
}
// The length of an SGR at p that libvterm reads exactly as written (at most 16 parameters of at
// most 4 digits), or 0: the common case, taken whole without the byte-by-byte parser.
inline std::size_t plain_sgr_length(const unsigned char* p, const unsigned char* end) {
    if (end - p < 3 || p[1] != '[') return 0;
    int separators = 0, digits = 0;
    for (const unsigned char* q = p + 2; q < end && q - p < 96; ++q) {
        unsigned char c = *q;
        if (c >= '0' && c <= '9') {
            if (++digits > 4) return 0;
        } else if (c == ';' || c == ':') {
            if (++separators >= 16) return 0;
            digits = 0;
        } else {
            return c == 'm' ? static_cast<std::size_t>(q - p + 1) : 0;
        }
    }
    return 0;
}
// The end of the printable ASCII (0x20-0x7E) that starts at p: eight bytes at a time, a byte
// below 0x20 or above 0x7E found by the borrow of a subtraction and the carry of an addition
// (either may mark bytes above the first one it finds, never one below it).
inline const unsigned char* printable_end(const unsigned char* p, const unsigned char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            std::uint64_t below = (w - 0x20 * ones) & ~w & highs;
            std::uint64_t above = ((w + ones) | w) & highs;
            if (std::uint64_t m = below | above) return p + std::countr_zero(m) / 8;
            p += 8;
        }
    }
    while (p < end && *p >= 0x20 && *p < 0x7F) ++p;
    return p;
}
// The length of the whole, valid UTF-8 sequence at q beyond ASCII (no overlongs, surrogates or
// code points past U+10FFFF), with its code point; 0 for anything else, an incomplete one too.
inline int utf8_sequence(const unsigned char* q, const unsigned char* end, char32_t* cp) {
    unsigned char lead = q[0];
    int n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (n == 0 || end - q < n) return 0;
    unsigned char second = q[1];
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F))
        return 0;
    char32_t c = lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (int i = 1; i < n; ++i) {
        if ((q[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (q[i] & 0x3F);
    }
    *cp = c;
    return n;
}

}  // namespace screen_parts

// The parts are the model's own files; the names above are theirs.
using namespace screen_parts;

struct HostScreen::Impl {
    Impl(int rows, int cols);
    ~Impl();

    void feed(const unsigned char* p, const unsigned char* end);
    void resize(int rows, int cols);
    // Everything taken so far reaches libvterm (the skip ends, pending bytes are written).
    void sync();

    std::string restore_sequence(bool repaint);
    std::string plain_modes_sequence();
    std::string unfinished_sequence() const;
    void snapshot_cp437(std::uint8_t cells[4000], int* cursor_x, int* cursor_y);
    const Modes& modes();

    // --- libvterm ---
    VTerm* vt = nullptr;
    VTermScreen* vs = nullptr;
    VTermState* st = nullptr;
    int rows, cols;
    VTermScreenCallbacks screen_callbacks{};
    bool capturing = false;  // libvterm's answers are kept only for the model's own queries
    std::string captured;
    std::string query(const char* request);

    // Properties libvterm reports through its callback.
    bool visible = true, altscreen = false, reverse_screen = false;
    // The cursor style the program chose last, as it wrote it (DECSCUSR 0-6: 0 is the
    // terminal's own); -1 while it chose none and the user's stands.
    int cursor_style = -1;
    VTermRect last_damage{-1, -1, -1, -1};
    // The lines the main screen scrolled off its top, newest last, given back when it grows.
    struct PushedLines {
        std::unique_ptr<VTermScreenCell[]> cells;  // `slots` lines of `width` cells, written as pushed
        std::vector<int> widths;             // the cells each line has
        // The pushes of one move after its first, which goes to the free slot: they wait here, for
        // a scroll region's would otherwise overwrite the oldest lines kept.
        std::unique_ptr<VTermScreenCell[]> spill;  // `slots` - 1 lines of `width` cells
        std::vector<int> spill_widths;
        int slots = 0, width = 0, next = 0, count = 0;
        int held = 0;   // pushed by the move of rows under way, kept once it is known to be the screen's
        int stale = 0;  // pushes to come of rows the terminal outside never showed
    } pushed;
    bool resizing = false;
    int (*push_line)(int cols, const VTermScreenCell* cells, void* user) = nullptr;
    void keep_pushed_lines(int slots, int width);
    void forget_pushed_lines(int stale_rows = 0);

    // --- what goes to libvterm ---
    std::string pending;  // whole tokens only
    void write_model(const char* bytes, std::size_t n);
    void flush_pending();
    void flush_if_full() {
        if (pending.size() >= write_limit) flush_pending();
    }
    void flush_before_ascii();

    // --- the tokenizer: libvterm's parser states, so that tokens end where its do ---
    enum class State : std::uint8_t { ground, escape, csi_leader, csi_args, csi_intermed, string, escape_in_string };
    State state = State::ground;
    std::string intermed;  // of an escape or a CSI
    std::string leader;
    struct Arg {
        long value;  // -1 when missing
        bool more;   // followed by ':' (a sub-parameter)
    };
    std::vector<Arg> args;
    bool args_clipped = false;
    bool string_is_osc = false;
    std::string string_body;
    // A UTF-8 sequence under way in the ground state.
    unsigned char utf8[4] = {};
    int utf8_len = 0, utf8_need = 0;

    void take_byte(unsigned char c);
    void take_sgr(const char* sgr, std::size_t n);
    void write_look_sgr();
    void emit_look_sgr(const char* sgr, std::size_t n);
    void take_text(const unsigned char*& p, const unsigned char* end);
    bool take_mixed_text(const unsigned char*& p, const unsigned char* end);
    void take_utf8_byte(unsigned char c);
    void end_utf8_as_invalid();
    void emit_codepoint(char32_t c, const unsigned char* bytes, int len);
    void emit_control(unsigned char c);
    void emit_escape(char final_byte);
    void emit_csi(char final_byte);
    void emit_string();
    void emit_token(const std::string& bytes);
    std::string token;  // the one being written, its room kept from one to the next
    void note_not_text();
    void close_text();

    // --- tracked state libvterm has no getter for ---
    // The DEC modes are followed here rather than asked of libvterm: a DECRQM is a CSI, and after
    // any CSI libvterm clamps its cursor to the row's width, which moves it on a double-width row.
    bool keypad = false, insert = false, newline = false;
    bool origin = false, autowrap = true, cursor_keys = false, left_right_margins = false;
    bool bracketed_paste = false, focus_reports = false;
    int mouse = 0, mouse_encoding = 0;  // the mode last set, 0 once one of them is reset
    int modify_other_keys = -1;
    int keyboard_pushes[2] = {0, 0};
    bool keyboard_flags_set[2] = {false, false};
    // G0-G3 as designated: 0 until then (libvterm reads them as UTF-8 like the rest), or the
    // final byte of the designation ('B' US ASCII, 'A' the UK set, '0' DEC line drawing).
    char charset[4] = {};
    int gl = 0, gr = 1, single_shift = 0;
    struct Saved {
        bool valid = false;
        VTermPos pos{0, 0};
        std::uint32_t look = 0;
        bool visible = true;
    } saved;
    void capture_saved_cursor();
    void hold_restored_cursor();
    // --- the looks libvterm's cells carry by number ---
    static constexpr std::uint32_t zeroed_look = 1;
    // 0: the default look, libvterm's default colour; 1: libvterm's zeroed pen.
    std::vector<Look> looks{Look{}, Look{0, 0, 0, {GivenColour::direct, 0, 0, 0}, {GivenColour::direct, 0, 0, 0}, {}}};
    std::unordered_map<Look, std::uint32_t, LookHash> look_ids;
    std::vector<std::uint32_t> free_looks;
    std::vector<std::uint32_t> other_buffer_looks;  // in use on the buffer not shown
    std::vector<std::uint8_t> look_marks;
    std::uint32_t look_now = 0;  // the number of the pen as the stream so far has it
    // The SGRs a program repeats, each with the number it led to from the number before it.
    struct SgrMemo {
        std::uint64_t key = 0;
        std::uint32_t before = ~0u, after = 0;
        std::uint8_t out_length = 0;
        char out[23];
    };
    // Two a set, the newer first, so that two SGRs a program alternates never push each other out.
    std::array<SgrMemo, 256> sgr_memo{};
    SgrMemo* memo_set(std::uint64_t key) {
        std::uint64_t h = (key ^ look_now * 0x9E3779B97F4A7C15ull) * 0xD6E8FEB86659FD93ull;
        h = (h ^ h >> 32) * 0xD6E8FEB86659FD93ull;
        return &sgr_memo[(h >> 57) * 2];
    }
    const SgrMemo* memo_find(std::uint64_t key) {
        SgrMemo* set = memo_set(key);
        for (int i = 0; i < 2; ++i)
            if (set[i].key == key && set[i].before == look_now) return &set[i];
        return nullptr;
    }
    // The SGR at p (ESC [ ... m) when the memo has it from the pen now, and its length; else null.
    // The memo holds only SGRs that were parsed whole, so a match is one: the bytes need no check.
    const SgrMemo* known_sgr(const unsigned char* p, const unsigned char* end, std::size_t* length) {
        if (end - p < 3 || p[1] != '[') return nullptr;
        const unsigned char* q = p + 2;
        std::uint64_t key = 0;
        std::size_t body = 0;  // the parameters and the final m
        if (std::endian::native == std::endian::little && end - q >= 8) {
            constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
            std::uint64_t w;
            std::memcpy(&w, q, sizeof w);
            std::uint64_t x = w ^ ('m' * ones);
            std::uint64_t found = (x - ones) & ~x & highs;  // exact in its lowest byte
            if (!found) return nullptr;
            body = static_cast<std::size_t>(std::countr_zero(found)) / 8 + 1;
            key = body == 8 ? w : w & ((std::uint64_t{1} << (8 * body)) - 1);
        } else {
            for (std::size_t i = 0; i < 8 && q + i < end && body == 0; ++i) {
                key |= std::uint64_t{q[i]} << (8 * i);
                if (q[i] == 'm') body = i + 1;
            }
            if (body == 0) return nullptr;
        }
        const SgrMemo* memo = memo_find(key);
        if (memo) *length = 2 + body;
        return memo;
    }
    void set_look(std::uint32_t number) { look_now = number; }
    std::vector<SgrArg> sgr_args;
    std::string sgr_out;
    std::uint32_t intern(const Look& l);
    void collect_looks();
    void note_buffer_switch(bool to_alternate);
    void refresh_look();
    // libvterm's own black (a cursor restored where none was saved gets a zeroed pen: black on
    // black, direct colours) is none of the numbers given to it; it is look 1, kept for it.
    static std::uint32_t look_number(const VTermColor& fg) {
        if (VTERM_COLOR_IS_DEFAULT_FG(&fg)) return 0;
        if (VTERM_COLOR_IS_INDEXED(&fg)) return fg.indexed.idx;
        if (fg.rgb.red == 0 && fg.rgb.green == 0 && fg.rgb.blue == 0) return zeroed_look;
        return std::uint32_t{fg.rgb.red} << 16 | std::uint32_t{fg.rgb.green} << 8 | fg.rgb.blue;
    }
    std::uint32_t look_number_of(const VTermScreenCell& cell) const {
        std::uint32_t n = look_number(cell.fg);
        return n < looks.size() ? n : 0;
    }
    const Look& look_of(const VTermScreenCell& cell) const { return looks[look_number_of(cell)]; }
    std::uint32_t current_look();
    void libvterm_cell(VTermPos pos, VTermScreenCell* out);
    void reset_tracked();
    void note_dec_mode(long mode, bool on);
    void soft_reset();
    void note_key_modifier_mode(char final_byte);
    void note_keyboard_flags(char leader);
    // The scroll region as libvterm has it (rows from 0), asked again once something changed it.
    struct Region {
        int top = 0, bottom = 0;
        bool full_width = true;  // no left and right margins
    } region;
    bool region_dirty = false;
    const Region& scroll_region();
    Modes modes_view;

    // REP repeats the last glyph; after a zero-width one (or none) libvterm loops forever. The last
    // code point of the text libvterm saw last tells whether a glyph with a width is there.
    char32_t last_code_point = 0;
    bool text_open = false;  // the next code point continues the text libvterm saw last
    bool text_has_utf8 = false;  // that text holds a character beyond ASCII
    bool text_last = false;  // no token but text or SGR since the last glyph (a pending wrap may stand)
    void note_text(char32_t c);
    int rep_width();

    // Width and combining of a code point, as libvterm itself has them, found on a scratch terminal.
    VTerm* probe = nullptr;
    VTermScreen* probe_screen = nullptr;
    std::unordered_map<char32_t, std::uint8_t> probe_cache;  // bit 0-1 width, bit 2 combining
    std::uint8_t probe_glyph(char32_t c);

    // --- the skip of text that scrolls off unseen ---
    bool run_active = false;
    // Where the run's lines scroll: the line feeds that take the cursor to the region's bottom row
    // from where the run began, the region's height, and that bottom row as a CUP counts it.
    std::uint64_t run_to_bottom = 0;
    std::uint64_t run_height = 0;
    // The line feeds the part kept holds at least: the region's height, and on the main screen as
    // a whole as many more as the store of pushed lines holds, so that it is full of lines parsed.
    std::uint64_t run_keep = 0;
    int run_bottom_cup = 0;
    bool run_region();
    std::string kept;          // the run from the last cut
    std::uint64_t run_lf = 0;  // line feeds since the run began
    struct Cut {
        std::size_t at;          // offset in kept, just after a CR
        std::uint64_t lf_before;  // line feeds from the run's start up to there
        long sgr_before;          // the offset in kept of the last SGR before it, or -1
    };
    std::vector<Cut> cuts;
    long last_printable = -1;  // offset in kept
    long last_sgr = -1;        // offset in kept of the last SGR, or -1
    bool run_dropped = false;
    std::string pen_replay;  // SGRs of the dropped part since its last pen reset
    std::vector<std::string_view> replay_parts;
    bool run_may_start();
    void run_byte(unsigned char c, ByteClass cls);
    void run_span(const unsigned char*& p, const unsigned char* end);
    void try_cut();
    bool cut_now();
    void end_run();

    std::uint64_t parsed = 0, skipped = 0;
};
