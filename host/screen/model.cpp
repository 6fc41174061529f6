// The session host's screen model: a guard that hands libvterm 0.1.4 only what it survives, a skip
// of plain text that scrolls off unseen, and the bytes that repaint a real terminal from the model.
#include "host/screen/model.h"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pc/cp437.h"

namespace {

// libvterm decodes a write's text into a stack array as long as the rest of the write, so a write
// of a few megabytes overflows the stack: writes stay near this size.
constexpr std::size_t write_limit = 16384;
// libvterm's argument array holds 16; a 17th writes past it.
constexpr int arg_limit = 16;
// Counts beyond any screen mean the same as the screen's edge.
constexpr long arg_max = 9999;
// An OSC changes nothing on the screen beyond the title, so a long one is cut short.
constexpr std::size_t string_limit = 1024;
// The skip cuts once it holds this much, and parses all it holds when no cut is found by the
// limit (a line longer than that); the host's memory stays small either way.
constexpr std::size_t run_cut_at = 65536;
constexpr std::size_t run_limit = 4 * run_cut_at;
constexpr std::size_t pen_replay_limit = 512;
// Looks kept beside libvterm at most; past it those no cell uses any more are let go.
constexpr std::size_t max_looks = 1 << 16;

constexpr char32_t replacement = 0xFFFD;
// A wide character on a screen one column wide is written past the end of libvterm's row.
constexpr int min_cols = 2;

void append_number(std::string& out, long n) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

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
constexpr std::array<ByteClass, 256> byte_classes = make_byte_classes();

// The PC's 16 colours, in the order of its attribute nibble, for the nearest match of a colour.
struct Rgb {
    int r, g, b;
};
constexpr std::array<Rgb, 16> pc_palette = {{{0, 0, 0},       {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
                                             {170, 0, 0},     {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
                                             {85, 85, 85},    {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
                                             {255, 85, 85},   {255, 85, 255}, {255, 255, 85}, {255, 255, 255}}};
// The terminal's colours 0-7 are black, red, green, yellow, blue, magenta, cyan, white; the PC
// numbers them black, blue, green, cyan, red, magenta, brown, grey.
constexpr std::array<std::uint8_t, 8> ansi_to_pc = {0, 4, 2, 6, 1, 5, 3, 7};

int nearest_pc_colour(int r, int g, int b) {
    int best = 0;
    long best_distance = -1;
    for (int i = 0; i < 16; ++i) {
        long dr = r - pc_palette[i].r, dg = g - pc_palette[i].g, db = b - pc_palette[i].b;
        long d = dr * dr + dg * dg + db * db;
        if (best_distance < 0 || d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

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

// An extended colour at args[i] (38, 48 or 58): its form and the parameters it takes, as xterm
// reads both the ';' and the ':' forms. Returns the index of the last parameter it used.
std::size_t extended_colour(const std::vector<SgrArg>& args, std::size_t i, GivenColour& out) {
    auto byte = [](long v) { return static_cast<std::uint8_t>(std::clamp(v, 0L, 255L)); };
    std::size_t n = args.size();
    if (args[i].more) {
        // Sub-parameters: 38:5:n, 38:2::r:g:b (a colour space first) or 38:2:r:g:b.
        std::size_t end = i;
        while (end + 1 < n && args[end].more) ++end;
        std::size_t subs = end - i;
        if (subs >= 2 && args[i + 1].value == 5) {
            out = {GivenColour::indexed, byte(args[i + 2].value), 0, 0};
        } else if (subs >= 4 && args[i + 1].value == 2) {
            std::size_t r = subs >= 5 ? i + 3 : i + 2;
            out = {GivenColour::direct, byte(args[r].value), byte(args[r + 1].value), byte(args[r + 2].value)};
        }
        return end;
    }
    if (i + 2 < n && args[i + 1].value == 5) {
        out = {GivenColour::indexed, byte(args[i + 2].value), 0, 0};
        return i + 2;
    }
    if (i + 4 < n && args[i + 1].value == 2) {
        out = {GivenColour::direct, byte(args[i + 2].value), byte(args[i + 3].value), byte(args[i + 4].value)};
        return i + 4;
    }
    return n - 1;  // malformed: the rest is taken as its arguments
}

// The look after an SGR, from the look before it.
void apply_sgr(Look& l, const std::vector<SgrArg>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        long v = args[i].value < 0 ? 0 : args[i].value;
        std::size_t last = i;
        while (last + 1 < args.size() && args[last].more) ++last;  // sub-parameters of this one
        switch (v) {
        case 0: l = Look{}; break;
        case 1: l.attrs |= Look::bold; break;
        case 2: l.attrs |= Look::dim; break;
        case 3: l.attrs |= Look::italic; break;
        case 4:
            l.underline = 1;
            if (args[i].more && i + 1 < args.size()) {
                long style = args[i + 1].value < 0 ? 0 : args[i + 1].value;
                l.underline = static_cast<std::uint8_t>(style <= 5 ? style : 1);
            }
            break;
        case 5: l.attrs |= Look::blink; break;
        case 6: l.attrs |= Look::rapid_blink; break;
        case 7: l.attrs |= Look::reverse; break;
        case 8: l.attrs |= Look::conceal; break;
        case 9: l.attrs |= Look::strike; break;
        case 21: l.underline = 2; break;
        case 22: l.attrs &= ~(Look::bold | Look::dim); break;
        case 23: l.attrs &= ~Look::italic; break;
        case 24: l.underline = 0; break;
        case 25: l.attrs &= ~(Look::blink | Look::rapid_blink); break;
        case 27: l.attrs &= ~Look::reverse; break;
        case 28: l.attrs &= ~Look::conceal; break;
        case 29: l.attrs &= ~Look::strike; break;
        case 38: last = std::max(last, extended_colour(args, i, l.fg)); break;
        case 39: l.fg = {}; break;
        case 48: last = std::max(last, extended_colour(args, i, l.bg)); break;
        case 49: l.bg = {}; break;
        case 53: l.attrs |= Look::overline; break;
        case 55: l.attrs &= ~Look::overline; break;
        case 58: last = std::max(last, extended_colour(args, i, l.ul)); break;
        case 59: l.ul = {}; break;
        default:
            if (v >= 10 && v <= 19) l.font = static_cast<std::uint8_t>(v - 10);
            else if (v >= 30 && v <= 37) l.fg = {GivenColour::sixteen, static_cast<std::uint8_t>(v - 30), 0, 0};
            else if (v >= 40 && v <= 47) l.bg = {GivenColour::sixteen, static_cast<std::uint8_t>(v - 40), 0, 0};
            else if (v >= 90 && v <= 97) l.fg = {GivenColour::sixteen, static_cast<std::uint8_t>(v - 82), 0, 0};
            else if (v >= 100 && v <= 107) l.bg = {GivenColour::sixteen, static_cast<std::uint8_t>(v - 92), 0, 0};
            break;
        }
        i = last;
    }
}

void append_colour(std::string& out, const GivenColour& c, int base) {
    switch (c.form) {
    case GivenColour::sixteen:
        out += ';';
        append_number(out, c.a < 8 ? base + c.a : base + 60 + c.a - 8);
        return;
    case GivenColour::indexed:
        out += ';';
        append_number(out, base + 8);
        out += base == 50 ? ":5:" : ";5;";
        append_number(out, c.a);
        return;
    case GivenColour::direct:
        out += ';';
        append_number(out, base + 8);
        out += base == 50 ? ":2::" : ";2;";
        append_number(out, c.a);
        out += base == 50 ? ':' : ';';
        append_number(out, c.b);
        out += base == 50 ? ':' : ';';
        append_number(out, c.c);
        return;
    default: return;
    }
}

// The whole look from a reset, so that whatever pen the terminal was left with does not matter.
void append_sgr(std::string& out, const Look& l) {
    static constexpr const char* underlines[] = {"", ";4", ";4:2", ";4:3", ";4:4", ";4:5"};
    out += "\x1b[0";
    if (l.attrs & Look::bold) out += ";1";
    if (l.attrs & Look::dim) out += ";2";
    if (l.attrs & Look::italic) out += ";3";
    out += underlines[l.underline <= 5 ? l.underline : 1];
    if (l.attrs & Look::blink) out += ";5";
    if (l.attrs & Look::rapid_blink) out += ";6";
    if (l.attrs & Look::reverse) out += ";7";
    if (l.attrs & Look::conceal) out += ";8";
    if (l.attrs & Look::strike) out += ";9";
    if (l.font > 0) {
        out += ';';
        append_number(out, 10 + l.font);
    }
    if (l.attrs & Look::overline) out += ";53";
    // A terminal built on libvterm holds 16 parameters: 256, direct and underline colours go in
    // SGRs of their own. The underline colour in the ':' form, which a terminal that does not
    // know it skips whole.
    std::string colours[3];
    append_colour(colours[0], l.fg, 30);
    append_colour(colours[1], l.bg, 40);
    append_colour(colours[2], l.ul, 50);
    for (const std::string& c : colours)
        if (!c.empty() && c.size() < 5) out += c;
    out += 'm';
    for (const std::string& c : colours) {
        if (c.size() < 5) continue;
        out += "\x1b[";
        out.append(c, 1, std::string::npos);
        out += 'm';
    }
}

void append_cup(std::string& out, int row, int col) {
    out += "\x1b[";
    append_number(out, row);
    out += ';';
    append_number(out, col);
    out += 'H';
}

void append_dec_mode(std::string& out, int mode, bool on) {
    out += "\x1b[?";
    append_number(out, mode);
    out += on ? 'h' : 'l';
}

// The numbers of a reply such as "ESC P 1 $ r 5 ; 20 r ESC \" or "CSI ? 6 ; 1 $ y".
std::vector<long> reply_numbers(const std::string& reply) {
    std::vector<long> numbers;
    long n = -1;
    for (char c : reply) {
        if (c >= '0' && c <= '9') {
            n = (n < 0 ? 0 : n * 10) + (c - '0');
        } else if (n >= 0) {
            numbers.push_back(n);
            n = -1;
        }
    }
    if (n >= 0) numbers.push_back(n);
    return numbers;
}

// An SGR whose first parameter is 0 or missing makes the pen before it irrelevant.
bool sgr_starts_with_reset(std::string_view sgr) {
    std::size_t end = sgr.find_first_of(";:m", 2);
    return sgr.find_first_not_of('0', 2) >= end;
}

// The length of an SGR at p that libvterm reads exactly as written (at most 16 parameters of at
// most 4 digits), or 0: the common case, taken whole without the byte-by-byte parser.
std::size_t plain_sgr_length(const unsigned char* p, const unsigned char* end) {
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

// The length of the whole, valid UTF-8 sequence at q beyond ASCII (no overlongs, surrogates or
// code points past U+10FFFF), with its code point; 0 for anything else, an incomplete one too.
int utf8_sequence(const unsigned char* q, const unsigned char* end, char32_t* cp) {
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

}  // namespace

struct HostScreen::Impl {
    Impl(int rows, int cols);
    ~Impl();

    void feed(const unsigned char* p, const unsigned char* end);
    void resize(int rows, int cols);
    // Everything taken so far reaches libvterm (the skip ends, pending bytes are written).
    void sync();

    std::string restore_sequence(bool repaint);
    std::string plain_modes_sequence();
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
    bool dec_mode(int mode);

    // Properties libvterm reports through its callback.
    bool visible = true, altscreen = false, reverse_screen = false;
    int cursor_shape = VTERM_PROP_CURSORSHAPE_BLOCK;
    bool cursor_blink = true;
    bool cursor_style_set = false;  // the program chose a cursor style (else the user's stands)
    VTermRect last_damage{-1, -1, -1, -1};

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
    void note_not_text();
    void close_text();

    // --- tracked state libvterm has no getter for ---
    bool keypad = false, insert = false, newline = false;
    int modify_other_keys = -1;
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
    std::array<SgrMemo, 256> sgr_memo{};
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
    void note_key_modifier_mode(char final_byte);
    bool region_known_full = true;
    bool region_dirty = false;
    bool region_full();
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
    std::string kept;          // the run from the last cut
    std::uint64_t run_lf = 0;  // line feeds since the run began
    struct Cut {
        std::size_t at;          // offset in kept, just after a CR
        std::uint64_t lf_before;  // line feeds from the run's start up to there
    };
    std::deque<Cut> cuts;
    long last_printable = -1;  // offset in kept
    bool run_dropped = false;
    std::string pen_replay;  // SGRs of the dropped part since its last pen reset
    std::vector<std::string_view> replay_parts;
    bool run_may_start();
    void run_byte(unsigned char c, ByteClass cls);
    void try_cut();
    bool cut_now();
    void end_run();

    std::uint64_t parsed = 0, skipped = 0;
};

HostScreen::Impl::Impl(int r, int c)
    : rows(std::clamp(r, 1, static_cast<int>(arg_max))), cols(std::clamp(c, min_cols, static_cast<int>(arg_max))) {
    vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(
        vt,
        [](const char* s, std::size_t len, void* user) {
            auto* self = static_cast<Impl*>(user);
            if (self->capturing) self->captured.append(s, len);
        },
        this);
    vs = vterm_obtain_screen(vt);
    st = vterm_obtain_state(vt);
    screen_callbacks.damage = [](VTermRect rect, void* user) {
        static_cast<Impl*>(user)->last_damage = rect;
        return 1;
    };
    screen_callbacks.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
        auto* self = static_cast<Impl*>(user);
        switch (prop) {
        case VTERM_PROP_CURSORVISIBLE: self->visible = val->boolean; break;
        case VTERM_PROP_ALTSCREEN: self->altscreen = val->boolean; break;
        case VTERM_PROP_REVERSE: self->reverse_screen = val->boolean; break;
        case VTERM_PROP_CURSORSHAPE: self->cursor_shape = val->number; break;
        case VTERM_PROP_CURSORBLINK: self->cursor_blink = val->boolean; break;
        default: break;
        }
        return 1;
    };
    vterm_screen_set_callbacks(vs, &screen_callbacks, this);
    vterm_screen_enable_altscreen(vs, 1);
    vterm_screen_reset(vs, 1);
    args.reserve(arg_limit);
}

HostScreen::Impl::~Impl() {
    vterm_free(vt);
    if (probe) vterm_free(probe);
}

void HostScreen::Impl::write_model(const char* bytes, std::size_t n) {
    parsed += n;
    vterm_input_write(vt, bytes, n);
}

void HostScreen::Impl::flush_pending() {
    if (pending.empty()) return;
    write_model(pending.data(), pending.size());
    pending.clear();
}

void HostScreen::Impl::sync() {
    if (run_active) end_run();
    flush_pending();
}

std::string HostScreen::Impl::query(const char* request) {
    sync();
    capturing = true;
    captured.clear();
    vterm_input_write(vt, request, std::strlen(request));
    capturing = false;
    return captured;
}

bool HostScreen::Impl::dec_mode(int mode) {
    char request[24];
    std::snprintf(request, sizeof request, "\x1b[?%d$p", mode);
    auto n = reply_numbers(query(request));
    return n.size() >= 2 && n[1] == 1;
}

// ---------------------------------------------------------------------------------------------
// The tokenizer. Its states and transitions follow libvterm's parser byte for byte, so that a
// token ends exactly where libvterm's would; each whole token is then checked and passed on.

void HostScreen::Impl::feed(const unsigned char* p, const unsigned char* end) {
    while (p < end) {
        if (state == State::ground && utf8_len == 0) {
            if (*p >= 0x20 && *p < 0x7F) {
                take_text(p, end);
                continue;
            }
            if (*p >= 0xC2 && *p <= 0xF4 && take_mixed_text(p, end)) continue;
            if (*p == 0x1B) {
                if (std::size_t n = plain_sgr_length(p, end)) {
                    take_sgr(reinterpret_cast<const char*>(p), n);
                    p += n;
                    continue;
                }
            }
        }
        take_byte(*p++);
    }
    // Whole tokens wait in `pending` until it fills or someone looks at the model: the next
    // call may bring a combining character for the last glyph, which libvterm can drop when it
    // arrives in a write of its own.
}

// A stretch of printable ASCII in the ground state.
void HostScreen::Impl::take_text(const unsigned char*& p, const unsigned char* end) {
    const unsigned char* start = p;
    while (p < end && byte_classes[*p] == ByteClass::printable) ++p;
    if (run_active || run_may_start()) {
        kept.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        last_printable = static_cast<long>(kept.size()) - 1;
        note_text(p[-1]);
        if (kept.size() >= run_cut_at) try_cut();
        return;
    }
    while (start < p) {
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(p - start), write_limit);
        flush_before_ascii();
        pending.append(reinterpret_cast<const char*>(start), n);
        start += n;
    }
    note_text(p[-1]);
    single_shift = 0;
}

// A stretch of text beyond ASCII, ASCII among it, whose UTF-8 is whole and valid: the common case
// of the byte-by-byte decoder below, taken at once.
bool HostScreen::Impl::take_mixed_text(const unsigned char*& p, const unsigned char* end) {
    char32_t first = 0, last = 0;
    const unsigned char* q = p;
    while (q < end && static_cast<std::size_t>(q - p) < write_limit) {
        if (*q >= 0x20 && *q < 0x7F) {
            last = *q++;
            continue;
        }
        char32_t c;
        int n = utf8_sequence(q, end, &c);
        if (n == 0 || (c >= 0x80 && c <= 0x9F)) break;  // C1 as characters: see take_utf8_byte
        if (first == 0) first = c;
        last = c;
        q += n;
    }
    if (first == 0) return false;
    if (run_active || run_may_start()) {
        kept.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
        last_printable = static_cast<long>(kept.size()) - 1;
        note_text(first);
        note_text(last);
        p = q;
        if (kept.size() >= run_cut_at) try_cut();
        return true;
    }
    if (pending.size() >= 4 * write_limit && !(probe_glyph(first) & 4)) flush_pending();
    pending.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
    note_text(first);
    note_text(last);
    single_shift = 0;
    p = q;
    return true;
}

void HostScreen::Impl::take_byte(unsigned char c) {
    if (utf8_len && (c < 0x80 || c >= 0xC0)) end_utf8_as_invalid();

    if (c == 0x00 || c == 0x7F) {  // libvterm ignores them everywhere, strings included
        if (state == State::ground && !run_active) close_text();
        return;
    }
    if (c == 0x18 || c == 0x1A) {  // CAN, SUB: the sequence under way is dropped
        if (!run_active || state != State::ground) close_text();
        state = State::ground;
        return;
    }
    if (c == 0x1B) {
        intermed.clear();
        state = state == State::string ? State::escape_in_string : State::escape;
        return;
    }
    if (c < 0x20 && !(c == 0x07 && state == State::string)) {
        // Other C0 controls act at once, even inside a sequence, which then goes on.
        emit_control(c);
        return;
    }

    switch (state) {
    case State::escape_in_string:
        if (c == '\\') {
            emit_string();
            state = State::ground;
            return;
        }
        state = State::escape;  // the string is abandoned; this byte is the escape's
        [[fallthrough]];
    case State::escape:
        if (c == 'P' || c == ']') {
            string_is_osc = c == ']';
            string_body.clear();
            state = State::string;
        } else if (c == '[') {
            leader.clear();
            state = State::csi_leader;
        } else if (c >= 0x20 && c <= 0x2F) {
            if (intermed.size() < 15) intermed += static_cast<char>(c);
        } else if (c >= 0x30 && c < 0x7F) {
            emit_escape(static_cast<char>(c));
            state = State::ground;
        }
        // Other bytes (0x80 and up) are ignored and the escape goes on, as libvterm does.
        return;
    case State::csi_leader:
        if (c >= 0x3C && c <= 0x3F) {
            if (leader.size() < 15) leader += static_cast<char>(c);
            return;
        }
        args.clear();
        args.push_back({-1, false});
        args_clipped = false;
        state = State::csi_args;
        [[fallthrough]];
    case State::csi_args:
        if (c >= '0' && c <= '9') {
            if (args_clipped) return;
            Arg& a = args.back();
            a.value = std::min(arg_max, (a.value < 0 ? 0 : a.value * 10) + (c - '0'));
            return;
        }
        if (c == ':' || c == ';') {
            if (static_cast<int>(args.size()) < arg_limit) {
                args.back().more = c == ':';
                args.push_back({-1, false});
            } else {
                args_clipped = true;  // further arguments are dropped
                args.back().more = false;
            }
            return;
        }
        intermed.clear();
        state = State::csi_intermed;
        [[fallthrough]];
    case State::csi_intermed:
        if (c >= 0x20 && c <= 0x2F) {
            if (intermed.size() < 15) intermed += static_cast<char>(c);
            return;
        }
        // Any other byte ends the sequence unused, and is used up with it.
        if (c >= 0x40 && c <= 0x7E) emit_csi(static_cast<char>(c));
        else close_text();
        state = State::ground;
        return;
    case State::string:
        if (c == 0x07) {
            emit_string();
            state = State::ground;
        } else if (string_body.size() < string_limit) {
            string_body += static_cast<char>(c);
        }
        return;
    case State::ground:
        take_utf8_byte(c);
        return;
    }
}

// UTF-8 is checked whole: libvterm gets only complete, valid sequences of code points it can
// draw; the rest become U+FFFD.
void HostScreen::Impl::take_utf8_byte(unsigned char c) {
    if (utf8_len == 0) {
        if (c < 0x80) {  // printable ASCII reaches here only after a sequence was ended
            emit_codepoint(c, &c, 1);
            return;
        }
        if (c >= 0xC2 && c <= 0xDF) utf8_need = 2;
        else if (c >= 0xE0 && c <= 0xEF) utf8_need = 3;
        else if (c >= 0xF0 && c <= 0xF4) utf8_need = 4;
        else {
            emit_codepoint(replacement, nullptr, 0);
            return;
        }
        utf8[utf8_len++] = c;
        return;
    }
    // A continuation byte; the second byte of some leads has a narrower range (no overlongs,
    // no surrogates, nothing past U+10FFFF).
    if (utf8_len == 1) {
        unsigned char lead = utf8[0];
        bool ok = (lead == 0xE0)   ? c >= 0xA0
                  : (lead == 0xED) ? c <= 0x9F
                  : (lead == 0xF0) ? c >= 0x90
                  : (lead == 0xF4) ? c <= 0x8F
                                   : true;
        if (!ok) {
            end_utf8_as_invalid();
            take_byte(c);  // a stray continuation byte, replaced in its turn
            return;
        }
    }
    utf8[utf8_len++] = c;
    if (utf8_len < utf8_need) return;
    char32_t cp = utf8_need == 2 ? (utf8[0] & 0x1F)
                  : utf8_need == 3 ? (utf8[0] & 0x0F)
                                   : (utf8[0] & 0x07);
    for (int i = 1; i < utf8_need; ++i) cp = (cp << 6) | (utf8[i] & 0x3F);
    int len = utf8_len;
    utf8_len = 0;
    // C1 controls as characters have width -1 in libvterm, which breaks insert mode.
    if (cp >= 0x80 && cp <= 0x9F) emit_codepoint(replacement, nullptr, 0);
    else emit_codepoint(cp, utf8, len);
}

void HostScreen::Impl::end_utf8_as_invalid() {
    utf8_len = 0;
    emit_codepoint(replacement, nullptr, 0);
}

void HostScreen::Impl::emit_codepoint(char32_t c, const unsigned char* bytes, int len) {
    if (run_active) end_run();
    if (c < 0x80) {
        flush_before_ascii();
        pending += static_cast<char>(c);
    } else {
        // A write may not end before a combining character (libvterm would drop it at the
        // margin); a long text without ASCII is cut before a character of its own.
        if (pending.size() >= 4 * write_limit && !(probe_glyph(c) & 4)) flush_pending();
        if (bytes) pending.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len));
        else cp437::append_utf8(pending, c);
    }
    note_text(c);
    single_shift = 0;
}

// ASCII is never a combining character, so a write may mostly end before it. But once a text has
// held a character beyond ASCII, libvterm reads the rest of it as UTF-8; a write that began at the
// ASCII would read it through a designated GL set instead, which maps it (DEC line drawing, the
// UK set) and stops at the next character beyond ASCII, so that a combining one after it starts
// a text of its own (and is lost at the right margin).
void HostScreen::Impl::flush_before_ascii() {
    if (pending.size() < write_limit) return;
    bool designated = text_open && text_has_utf8 && (charset[gl & 3] || single_shift);
    if (designated && pending.size() < 16 * write_limit) return;
    flush_pending();
}

void HostScreen::Impl::note_text(char32_t c) {
    if (!text_open) text_has_utf8 = false;
    if (c >= 0x80) text_has_utf8 = true;
    text_open = true;
    text_last = true;
    last_code_point = c;
}

// Something libvterm would have parsed between two texts is dropped: it still ends the text (its
// UTF-8 decoding, its combining), so a NUL, which libvterm ignores but which ends a text, stands in.
void HostScreen::Impl::close_text() {
    if (run_active) end_run();
    if (!text_open) return;
    pending += '\0';
    text_open = false;
}

void HostScreen::Impl::note_not_text() {
    text_open = false;
    text_last = false;
}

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
    std::string s = "\x1b" + intermed + f;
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

void HostScreen::Impl::reset_tracked() {
    keypad = insert = newline = false;
    modify_other_keys = -1;
    std::fill(std::begin(charset), std::end(charset), 0);
    gl = 0;
    gr = 1;
    single_shift = 0;
    region_dirty = true;
}

// xterm's key modifier options: CSI > 4 ; n m sets modifyOtherKeys, CSI > 4 m resets it and
// CSI > 4 n disables it.
void HostScreen::Impl::note_key_modifier_mode(char f) {
    if (args.empty() || args[0].value != 4) return;
    if (f == 'm') modify_other_keys = args.size() >= 2 && args[1].value >= 0 ? static_cast<int>(args[1].value) : 0;
    if (f == 'n') modify_other_keys = 0;
}

void HostScreen::Impl::capture_saved_cursor() {
    sync();
    saved.valid = true;
    vterm_state_get_cursorpos(st, &saved.pos);
    saved.look = current_look();
    saved.visible = visible;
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
    if (dec_mode(6)) {  // CUP counts from the margins under DECOM
        auto tb = reply_numbers(query("\x1bP$qr\x1b\\"));
        auto lr = reply_numbers(query("\x1bP$qs\x1b\\"));
        if (tb.size() >= 3) row -= static_cast<int>(tb[1]) - 1;
        if (lr.size() >= 3 && dec_mode(69)) col -= static_cast<int>(lr[1]) - 1;
    }
    std::string cup;
    append_cup(cup, std::max(row, 0) + 1, std::max(col, 0) + 1);
    write_model(cup.data(), cup.size());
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

void HostScreen::Impl::emit_csi(char f) {
    bool plain = leader.empty() && intermed.empty();
    if (plain && f == 'm') {
        std::string s = "\x1b[";
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i].value >= 0) append_number(s, args[i].value);
            if (i + 1 < args.size()) s += args[i].more ? ':' : ';';
        }
        s += 'm';
        take_sgr(s.data(), s.size());
        return;
    }
    if (run_active) end_run();

    bool set_reset = (f == 'h' || f == 'l') && intermed.empty() && (leader.empty() || leader == "?");
    if (set_reset) {
        // libvterm acts on the first mode only; terminals act on each. One sequence per mode.
        for (const Arg& a : args) {
            if (a.value < 0) continue;
            if (leader == "?" && (a.value == 47 || a.value == 1047 || a.value == 1049)) note_buffer_switch(f == 'h');
            std::string s = "\x1b[" + leader;
            append_number(s, a.value);
            s += f;
            emit_token(s);
            bool on = f == 'h';
            if (leader.empty()) {
                if (a.value == 4) insert = on;
                if (a.value == 20) newline = on;
            } else {
                if (a.value == 69) region_dirty = true;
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
    std::string s = "\x1b[" + leader;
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
    if (leader.empty() && intermed == "!" && f == 'p') set_look(0);  // DECSTR
    if (plain && f == 'u') refresh_look();                              // the cursor restored
    if (leader.empty() && intermed == " " && f == 'q') cursor_style_set = true;
}

// SGR does not end the skip: it is replayed if the part it is in is dropped. It changes nothing
// a pending wrap depends on, so `text_last` stands.
void HostScreen::Impl::take_sgr(const char* in, std::size_t in_length) {
    // libvterm gets the look's number as its foreground and nothing else: it cannot misread
    // what it does not know (58;5;1 would be blink and bold to it), and every cell it writes or
    // erases carries the look it was given.
    // What follows ESC [ (parameters and the final m), when it fits in a word, with the number
    // before it finds what it led to last time.
    SgrMemo* memo = nullptr;
    std::uint64_t key = 0;
    if (in_length - 2 <= sizeof key) {
        for (std::size_t i = 2; i < in_length; ++i) key |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * (i - 2));
        memo = &sgr_memo[((key ^ look_now * 0x9E3779B97F4A7C15ull) * 0xD6E8FEB86659FD93ull) >> 56];
        if (memo->key == key && memo->before == look_now) {
            look_now = memo->after;
            return emit_look_sgr(memo->out, memo->out_length);
        }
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
    if (memo && sgr_out.size() <= sizeof memo->out) {
        memo->key = key;
        memo->before = before;
        memo->after = look_now;
        memo->out_length = static_cast<std::uint8_t>(sgr_out.size());
        std::memcpy(memo->out, sgr_out.data(), sgr_out.size());
    }
    emit_look_sgr(sgr_out.data(), sgr_out.size());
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
        kept.append(sgr, n);
        if (kept.size() >= run_cut_at) try_cut();
        return;
    }
    flush_if_full();
    pending.append(sgr, n);
}

// An OSC may set the title; a DCS changes nothing on the screen (libvterm only answers status
// requests, which nobody reads here), so it is not handed over at all.
void HostScreen::Impl::emit_string() {
    if (!string_is_osc) {
        close_text();
        return;
    }
    if (run_active) end_run();
    emit_token("\x1b]" + string_body + "\x1b\\");
}

// ---------------------------------------------------------------------------------------------
// The skip. In the ground state, with the scroll region the whole screen, a run of printable
// text, CR, LF, VT, FF, HT, BS and SGR may drop a prefix up to a cut just after a CR when at
// least rows-1 line feeds came before the cut since the run began (the cursor is then on the
// bottom row, column 1), the part kept holds at least `rows` line feeds (everything on the screen
// at the cut has scrolled off by the end) and the run's last printable (libvterm's memory of the
// last glyph comes from the part kept). At the run's end the model gets the pen the dropped part
// left, the cursor at the bottom row, and the part kept.

bool HostScreen::Impl::run_may_start() {
    if (state != State::ground || utf8_len || single_shift) return false;
    // Within a text that held a character beyond ASCII, a write may not end (see above).
    if (text_open && text_has_utf8) return false;
    if (!region_full()) return false;
    run_active = true;
    kept.clear();
    run_lf = 0;
    cuts.clear();
    last_printable = -1;
    run_dropped = false;
    pen_replay.clear();
    return true;
}

bool HostScreen::Impl::region_full() {
    if (region_dirty) {
        auto tb = reply_numbers(query("\x1bP$qr\x1b\\"));
        auto lr = reply_numbers(query("\x1bP$qs\x1b\\"));
        region_known_full = tb.size() >= 3 && tb[1] == 1 && tb[2] == rows && lr.size() >= 3 && lr[1] == 1 &&
                            lr[2] == cols;
        region_dirty = false;
    }
    return region_known_full;
}

void HostScreen::Impl::run_byte(unsigned char c, ByteClass cls) {
    kept += static_cast<char>(c);
    switch (cls) {
    case ByteClass::printable:
        last_printable = static_cast<long>(kept.size()) - 1;
        note_text(c);
        break;
    case ByteClass::line_feed:
        ++run_lf;
        note_not_text();
        break;
    case ByteClass::carriage_return:
        if (run_lf + 1 >= static_cast<std::uint64_t>(rows)) cuts.push_back({kept.size(), run_lf});
        note_not_text();
        break;
    default: note_not_text(); break;
    }
    if (kept.size() >= run_cut_at) try_cut();
}

void HostScreen::Impl::try_cut() {
    if (!cut_now() && kept.size() >= run_limit) end_run();
}

// Drops the part before the latest cut that qualifies; false when none does.
bool HostScreen::Impl::cut_now() {
    // The latest cut that has `rows` line feeds and a printable after it.
    std::size_t chosen = cuts.size();
    // Not before a character beyond ASCII: a combining one would join what libvterm saw last.
    for (std::size_t i = cuts.size(); i-- > 0;) {
        const Cut& cut = cuts[i];
        if (static_cast<long>(cut.at) <= last_printable && run_lf - cut.lf_before >= static_cast<std::uint64_t>(rows) &&
            static_cast<unsigned char>(kept[cut.at]) < 0x80) {
            chosen = i;
            break;
        }
    }
    if (chosen == cuts.size()) return false;
    std::size_t at = cuts[chosen].at;
    // The pen the dropped part leaves: its SGRs from the last one that starts with a reset,
    // found from the end (the escapes in the run are all SGRs).
    std::string_view run(kept);
    replay_parts.clear();
    std::size_t length = 0;
    bool reset = false;
    for (std::size_t search = at; search > 0 && !reset;) {
        std::size_t i = run.rfind('\x1b', search - 1);
        if (i == std::string_view::npos) break;
        std::string_view sgr = run.substr(i, run.find('m', i) - i + 1);
        replay_parts.push_back(sgr);
        length += sgr.size();
        reset = sgr_starts_with_reset(sgr);
        search = i;
        if (length > pen_replay_limit) break;
    }
    if (!reset) length += pen_replay.size();
    if (length > pen_replay_limit) {
        // Too many colours without a reset: parse it all instead.
        cuts.clear();
        return false;
    }
    std::string replay = reset ? std::string() : pen_replay;
    for (std::size_t i = replay_parts.size(); i-- > 0;) replay += replay_parts[i];
    pen_replay = std::move(replay);
    skipped += at;
    kept.erase(0, at);
    last_printable -= static_cast<long>(at);
    cuts.erase(cuts.begin(), cuts.begin() + static_cast<long>(chosen) + 1);
    for (Cut& cut : cuts) cut.at -= at;
    run_dropped = true;
    return true;
}

void HostScreen::Impl::end_run() {
    cut_now();
    run_active = false;
    if (run_dropped) {
        pending += pen_replay;
        append_cup(pending, rows, 1);
    }
    // The part kept goes in writes of a bounded size, each ending after a control or before an
    // SGR, where libvterm's text ends anyway; the last waits in `pending` like any text, for a
    // combining character may come next.
    std::size_t start = 0;
    while (kept.size() - start > write_limit) {
        std::size_t split = start + write_limit;
        while (split > start + 1 && kept[split - 1] != '\r' && kept[split - 1] != '\n' && kept[split] != '\x1b')
            --split;
        if (split == start + 1) {
            // A line of 16 KiB: cut before a character that starts a glyph.
            split = start + write_limit;
            char32_t c = 0;
            while (split > start + 1) {
                auto b = reinterpret_cast<const unsigned char*>(kept.data() + split);
                if (*b < 0x80) break;
                if (*b >= 0xC0 && utf8_sequence(b, b + 4, &c) && !(probe_glyph(c) & 4)) break;
                --split;
            }
        }
        pending.append(kept, start, split - start);
        flush_pending();
        start = split;
    }
    pending.append(kept, start, std::string::npos);
    kept.clear();
    if (kept.capacity() > run_limit) kept.shrink_to_fit();
    cuts.clear();
}

// ---------------------------------------------------------------------------------------------

void HostScreen::Impl::resize(int r, int c) {
    sync();
    rows = std::clamp(r, 1, static_cast<int>(arg_max));
    cols = std::clamp(c, min_cols, static_cast<int>(arg_max));
    vterm_set_size(vt, rows, cols);
    // libvterm 0.1.4 moves the cursor up by the lines a smaller screen pushes off, past the top
    // when the cursor was high on a full screen; and it clips a scroll region to the new bottom,
    // which can leave it upside down. Either way the next line feed writes outside the screen.
    VTermPos pos;
    vterm_state_get_cursorpos(st, &pos);
    auto tb = reply_numbers(query("\x1bP$qr\x1b\\"));
    std::string repair;
    auto lr = reply_numbers(query("\x1bP$qs\x1b\\"));
    if (tb.size() >= 3 && tb[2] <= tb[1]) repair += "\x1b[r";  // homes the cursor, put back below
    if (lr.size() >= 3 && lr[2] <= lr[1]) repair += "\x1b[s";
    if (pos.row < 0 || pos.col < 0 || !repair.empty()) {
        append_cup(repair, std::clamp(pos.row, 0, rows - 1) + 1, std::clamp(pos.col, 0, cols - 1) + 1);
        write_model(repair.data(), repair.size());
    }
    region_dirty = true;
    text_last = false;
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
    m.left_right_margins = dec_mode(69);
    m.origin = dec_mode(6);
    m.autowrap = dec_mode(7);
    m.cursor_keys = dec_mode(1);
    m.bracketed_paste = dec_mode(2004);
    m.focus_reports = dec_mode(1004);
    m.mouse = dec_mode(1003) ? 1003 : dec_mode(1002) ? 1002 : dec_mode(1000) ? 1000 : 0;
    m.mouse_encoding = dec_mode(1006) ? 1006 : dec_mode(1005) ? 1005 : dec_mode(1015) ? 1015 : 0;
    m.keypad = keypad;
    m.insert = insert;
    m.newline = newline;
    for (int i = 0; i < 4; ++i) m.charset[i] = charset[i] ? charset[i] : 'B';
    m.gl = gl;
    m.gr = gr;
    m.modify_other_keys = modify_other_keys;
    return m;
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
    // Pushed whatever the program did: a terminal keeps the flags per screen, and one that has
    // no such protocol ignores both the push and the pop.
    out += "\x1b[>0u";
    return out;
}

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
    if (cursor_style_set) {
        int n = cursor_shape == VTERM_PROP_CURSORSHAPE_UNDERLINE  ? 3
                : cursor_shape == VTERM_PROP_CURSORSHAPE_BAR_LEFT ? 5
                                                                  : 1;
        out += "\x1b[";
        append_number(out, cursor_blink ? n : n + 1);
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

// ---------------------------------------------------------------------------------------------

HostScreen::HostScreen(int rows, int cols) : impl_(std::make_unique<Impl>(rows, cols)) {
    rows_ = impl_->rows;
    cols_ = impl_->cols;
}

HostScreen::~HostScreen() = default;

void HostScreen::feed(const char* bytes, std::size_t n) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes);
    impl_->feed(p, p + n);
}

void HostScreen::resize(int rows, int cols) {
    impl_->resize(rows, cols);
    rows_ = impl_->rows;
    cols_ = impl_->cols;
}

std::string HostScreen::restore_sequence(bool repaint) const { return impl_->restore_sequence(repaint); }

std::string HostScreen::plain_modes_sequence() const { return impl_->plain_modes_sequence(); }

void HostScreen::snapshot_cp437(std::uint8_t cells[4000], int* cursor_x, int* cursor_y) const {
    impl_->snapshot_cp437(cells, cursor_x, cursor_y);
}

void HostScreen::cursor(int* row, int* col) const {
    impl_->sync();
    VTermPos pos;
    vterm_state_get_cursorpos(impl_->st, &pos);
    *row = pos.row;
    *col = pos.col;
}

bool HostScreen::cursor_visible() const {
    impl_->sync();
    return impl_->visible;
}

bool HostScreen::alternate_screen() const {
    impl_->sync();
    return impl_->altscreen;
}

const HostScreen::Modes& HostScreen::modes() const { return impl_->modes(); }

void HostScreen::cell(int row, int col, VTermScreenCell* out) const {
    impl_->libvterm_cell(VTermPos{row, col}, out);
}

const VTermScreen* HostScreen::vterm_screen() const {
    impl_->sync();
    return impl_->vs;
}

std::uint64_t HostScreen::bytes_parsed() const { return impl_->parsed; }
std::uint64_t HostScreen::bytes_skipped() const { return impl_->skipped; }
