// The simulator's picture of the door unit.
#include "tools/doorsim/view.h"

#include "door/trace.h"

namespace door {

namespace {

// Eight dot rows from top to bottom, with the five dots of a row in the low bits and bit 4
// leftmost.
struct KnownPattern {
    std::array<std::uint8_t, 8> rows;
    const char* letter;
};

// The patterns the programs define at start-up, and the letters they draw.
constexpr KnownPattern known_patterns[] = {
    {{0x04, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F, 0x00}, "\u00e5"},
    {{0x04, 0x04, 0x0A, 0x11, 0x1F, 0x11, 0x11, 0x00}, "\u00c5"},
    {{0x0A, 0x04, 0x0A, 0x11, 0x1F, 0x11, 0x11, 0x00}, "\u00c4"},
};

// The base styles begin with 0, a full reset, so writing one also ends the inverse video of
// marked_style, which only adds to the style in force.
const char* const lit_style = "\x1b[0;30;48;5;150m";
const char* const dark_style = "\x1b[0;38;5;242;48;5;235m";
const char* const marked_style = "\x1b[7m";  // a cell that is not plain text
const char* const bell_style = "\x1b[0;1;30;43m";
const char* const reset = "\x1b[0m";

}  // namespace

// All eight rows must match; a pattern that differs in one dot has no letter.
std::string pattern_letter(const std::array<std::uint8_t, 8>& pattern) {
    for (const KnownPattern& k : known_patterns)
        if (k.rows == pattern) return k.letter;
    return "";
}

// Each character covers two dots, one above the other. Rows 0x11 and 0x01 give an upper half block
// at the left, three spaces, and a full block at the right.
std::vector<std::string> pattern_picture(const std::array<std::uint8_t, 8>& pattern) {
    std::vector<std::string> lines;
    for (int pair = 0; pair < 4; ++pair) {
        std::string line;
        for (int bit = 4; bit >= 0; --bit) {
            bool top = pattern[2 * pair] >> bit & 1;
            bool bottom = pattern[2 * pair + 1] >> bit & 1;
            line += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        lines.push_back(line);
    }
    return lines;
}

// Codes 1 to 3 are the user characters. A defined pattern without a known letter shows as its
// digit, so code 2 gives "2".
std::string cell_glyph(const Display& display, std::uint8_t code) {
    if (code >= 1 && code <= 3) {
        if (!display.user_char_defined(code)) return " ";  // nothing defined draws nothing
        std::string letter = pattern_letter(display.user_char(code));
        return letter.empty() ? std::string(1, static_cast<char>('0' + code)) : letter;
    }
    return display_char_utf8(code);
}

namespace {

// Tells the cells whose glyph does not show what the unit would draw, so that a "2" for an unknown
// pattern looks different from a real 2. An undefined user character is blank and is not marked.
bool is_marked(const Display& display, std::uint8_t code) {
    if (code >= 1 && code <= 3)
        return display.user_char_defined(code) && pattern_letter(display.user_char(code)).empty();
    return display_char_utf8(code) == "?";
}

std::string display_row(const Display& display, int row, bool colour) {
    const char* style = display.backlight() ? lit_style : dark_style;
    std::string s = colour ? style : "";
    for (int col = 1; col <= Display::columns; ++col) {
        std::uint8_t code = display.cell(row, col);
        bool marked = colour && is_marked(display, code);
        if (marked) s += marked_style;
        s += cell_glyph(display, code);
        // Back to the row's own style, or the inverse video would run on into the next cells.
        if (marked) s += style;
    }
    if (colour) s += reset;
    return s;
}

// The frame's characters take several bytes each in UTF-8, so a string filled with one char would
// not do.
std::string repeat(const char* piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

}  // namespace

// The lines carry no line ends; the caller joins them. Status texts that are empty take no line,
// so the height of the picture varies.
std::vector<std::string> render_view(const Display& display, const ViewStatus& status, bool colour) {
    std::vector<std::string> lines;
    lines.push_back(" " + status.device);
    lines.push_back(" \u250c" + repeat("\u2500", Display::columns) + "\u2510");
    for (int row = 1; row <= Display::rows; ++row)
        lines.push_back(" \u2502" + display_row(display, row, colour) + "\u2502");
    lines.push_back(" \u2514" + repeat("\u2500", Display::columns) + "\u2518");

    // Both texts are ten columns wide, so the bell sign after them does not move when the light
    // changes.
    std::string state = display.backlight() ? " light ON " : " light off";
    if (status.bell_ringing) {
        state += colour ? std::string("  ") + bell_style + " BELL " + reset : "  *BELL*";
    }
    lines.push_back(state);

    std::string heading = " user chars";
    // The indent is as wide as the heading's text. Each character then takes 8 columns in both:
    // the number is the fifth, and the five dots fill the third to the seventh, so the number
    // stands over their middle.
    std::vector<std::string> picture(4, "           ");
    for (int n = 1; n <= 3; ++n) {
        heading += "    " + std::to_string(n) + "   ";
        std::vector<std::string> dots =
            display.user_char_defined(n) ? pattern_picture(display.user_char(n)) : std::vector<std::string>(4, "  -  ");
        for (int i = 0; i < 4; ++i) picture[i] += "  " + dots[i] + " ";
    }
    lines.push_back(heading);
    for (const std::string& p : picture) lines.push_back(p);

    if (!status.line.empty()) lines.push_back(" " + status.line);
    if (!status.flow.empty()) lines.push_back(" " + status.flow);
    if (!status.counters.empty()) lines.push_back(" " + status.counters);
    const Event& last = display.last_command();
    // There is nothing to describe until a first command has come.
    if (last.raw_length > 0) lines.push_back(" last: " + describe(last));
    if (!status.prompt.empty()) lines.push_back(" " + status.prompt);
    return lines;
}

}  // namespace door
