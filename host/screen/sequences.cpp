// The sequences the screen model writes and reads: numbers, pens and colours, cursor moves and
// modes, the replies of libvterm, the plain SGRs and UTF-8 it takes whole.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "host/screen/impl.h"

namespace screen_parts {

// Turns SGR arguments into a Look and a Look back into SGRs, writes cursor and mode sequences, and
// pulls the numbers out of replies. Reading goes from apply_sgr, which changes the Look argument
// by argument, into extended_colour for 38, 48 and 58; writing goes from append_sgr into
// append_colour. Both directions share one numbering of the sixteen colours, with 8 to 15 for
// codes 90 to 97 and 100 to 107, so they must change together. The palette match takes the
// smallest squared RGB distance, a tie going to the lower index.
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

// Reads the colour whose 38, 48 or 58 is at `i` and returns the index of the last argument it
// used, so that the caller goes on after it. `out` keeps its old colour when the form is not
// recognised.
std::size_t extended_colour(const std::vector<SgrArg>& args, std::size_t i, GivenColour& out) {
    // An argument left empty is -1 and becomes 0; 300 becomes 255.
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
            // With five sub-parameters the first after the 2 is the colour space, which is passed
            // over: in 38:2::10:20:30 red is at i + 3, in 38:2:10:20:30 at i + 2.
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

void apply_sgr(Look& l, const std::vector<SgrArg>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An empty argument counts as 0, so ESC[m, which the tokenizer gives as a single -1,
        // resets the look.
        long v = args[i].value < 0 ? 0 : args[i].value;
        // Without this skip the 3 of 4:3 would be taken next as a code of its own and turn italic
        // on.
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
                // 4:0 and a bare "4:" take the underline off, 4:3 picks style 3, and a style above
                // 5 falls back to a single underline.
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
        // The reverse of the numbering in apply_sgr: with base 30, colour 1 gives 31 and colour 9
        // gives 91.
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
        // The empty field after the 2 is the colour space, which extended_colour passes over when
        // it reads this back.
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

// Starts with a reset, so the result does not depend on the pen the terminal had before.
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
    // With everything set the first SGR has 13 numbers by now, counting 4:n as two; two basic
    // colours make it 15, still within the 16.
    append_colour(colours[0], l.fg, 30);
    append_colour(colours[1], l.bg, 40);
    append_colour(colours[2], l.ul, 50);
    // Length tells the forms apart: a basic colour has at most four characters, as ";107", and the
    // shortest extended one, ";38;5;0", has seven.
    for (const std::string& c : colours)
        if (!c.empty() && c.size() < 5) out += c;
    out += 'm';
    // These must follow the first SGR, whose reset would wipe them out, and carry no reset
    // themselves.
    for (const std::string& c : colours) {
        if (c.size() < 5) continue;
        out += "\x1b[";
        // Leaves out the leading ';', as an empty first parameter would be a reset.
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

// Collects the runs of digits in order, whatever stands between them: ESC P1$r3;20r gives 1, 3 and
// 20, so scroll_region finds the margins at 1 and 2. An empty field leaves no entry, and the
// numbers after it move up a place.
ReplyNumbers reply_numbers(const std::string& reply) {
    ReplyNumbers out;
    auto keep = [&out](long n) {
        // Numbers beyond the room in `out` are dropped.
        if (out.count < out.numbers.size()) out.numbers[out.count++] = n;
    };
    // -1 means no number is under way, which keeps a real 0 apart from none.
    long n = -1;
    for (char c : reply) {
        if (c >= '0' && c <= '9') {
            n = (n < 0 ? 0 : n * 10) + (c - '0');
        } else if (n >= 0) {
            keep(n);
            n = -1;
        }
    }
    // A number that ends the reply has no byte after it to close it.
    if (n >= 0) keep(n);
    return out;
}

}  // namespace screen_parts
