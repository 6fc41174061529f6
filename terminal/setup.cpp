// The reader of setup.dat: a DOS text-mode file, scanf-style integers, both programs' variants.
#include "terminal/setup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pc/cp437.h"

#include "platform/clock.h"
#include "terminal/messages.h"
#include "terminal/monitor.h"

namespace {

inline constexpr int ctrl_z = 26;
inline constexpr int rows_foreground = 9;  // F1 to F8 and the F10 command
inline constexpr int rows_resident = 8;    // F1 to F8
// Larger than any value the file may hold: a huge number saturates here and is out of range.
inline constexpr long number_cap = 1'000'000'000L;
inline constexpr std::size_t read_cap = 1 << 20;

// The whole file, or nothing when it is missing or cannot be read (a directory opens on Linux
// but fails at the first read). `missing` tells a file that is not there from one that is.
std::optional<std::string> read_whole(const char* path, bool& missing) {
    // Only a regular file is a setup file: a FIFO would hold the start for good, a device feed it
    // for ever. Anything else counts as no file at all.
    std::error_code error;
    const auto kind = std::filesystem::status(path, error).type();
    if (kind != std::filesystem::file_type::regular && kind != std::filesystem::file_type::not_found &&
        kind != std::filesystem::file_type::none) {
        missing = true;
        return std::nullopt;
    }
    std::FILE* file = std::fopen(path, "rb");
    missing = !file && errno == ENOENT;
    if (!file) return std::nullopt;
    std::string content;
    char chunk[4096];
    std::size_t n;
    // A valid file is a few hundred bytes; past the cap the reading meets the end of the file and
    // reports a fault, instead of filling memory from a device such as /dev/zero.
    while (content.size() < read_cap && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, n);
    const bool failed = std::ferror(file);
    std::fclose(file);
    if (failed) return std::nullopt;
    return content;
}

// The file's text in code page 437, with the lines that hold a character the code page lacks.
struct Cp437Text {
    std::string text;
    std::vector<bool> faulty_lines;
};

// A file that a modern editor saved as UTF-8 (well-formed, with at least one character beyond
// ASCII) is turned into code page 437; anything else is code page 437 already and stays as it
// is. A Swedish code-page-437 text is never well-formed UTF-8: its å, ä and ö are lone
// continuation bytes there. A character the code page lacks leaves a '?' and marks its line.
Cp437Text as_cp437(std::string content) {
    // Text mode ends the file at a Ctrl-Z, so what lies behind it plays no part.
    // (std::find rather than string::find: gcc 12 warns, wrongly, about the bound of the memchr
    // that string::find becomes once tamburo2's link optimises across files.)
    if (auto z = std::find(content.begin(), content.end(), static_cast<char>(ctrl_z)); z != content.end())
        content.erase(z + 1, content.end());
    const bool ascii = std::all_of(content.begin(), content.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const auto code_points = ascii ? std::nullopt : cp437::decode_utf8(content);
    if (!code_points) return {std::move(content), {}};
    Cp437Text out;
    std::size_t rad = 0;
    for (std::size_t i = 0; i < code_points->size(); ++i) {
        const char32_t c = (*code_points)[i];
        if (i == 0 && c == 0xFEFF) continue;  // the byte-order mark some editors write first
        if (auto ch = cp437::from_unicode(c)) {
            out.text.push_back(static_cast<char>(*ch));
        } else {
            out.text.push_back('?');
            if (out.faulty_lines.size() <= rad) out.faulty_lines.resize(rad + 1);
            out.faulty_lines[rad] = true;
        }
        if (c == '\n') ++rad;
    }
    return out;
}

// The file as DOS text mode shows it: every CR dropped, and Ctrl-Z ends it for good. Counts the
// lines so that a reading can ask whether its line holds a character the code page lacks.
class TextFile {
public:
    explicit TextFile(Cp437Text text) : text_(std::move(text)) {}

    int get() {
        while (pos_ < text_.text.size()) {
            const auto c = static_cast<unsigned char>(text_.text[pos_++]);
            if (c == '\r') continue;
            if (c == ctrl_z) break;
            if (c == '\n') ++rad_;
            return c;
        }
        pos_ = text_.text.size();
        return EOF;
    }

    // The last character read goes back, as ungetc; the end of the file needs no putting back.
    void unget(int c) {
        if (c == EOF) return;
        --pos_;
        if (c == '\n') --rad_;
    }

    struct Mark {
        std::size_t pos, rad;
    };
    Mark mark() const { return {pos_, rad_}; }
    void back_to(Mark m) { pos_ = m.pos, rad_ = m.rad; }

    // Whether the line being read holds a character the code page lacks.
    bool line_faulty() const { return rad_ < text_.faulty_lines.size() && text_.faulty_lines[rad_]; }

private:
    Cp437Text text_;
    std::size_t pos_ = 0;
    std::size_t rad_ = 0;
};

bool is_white(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int digit_value(int c, int base) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    return d < base ? d : -1;
}

// scanf's "%d" (any_base false) or "%i" (any_base true): white space skipped, an optional sign,
// digits; the character after them stays unread. False when nothing was converted, and when
// the number's line holds a character the code page lacks.
bool scan_integer(TextFile& in, bool any_base, long& varde) {
    int c = in.get();
    while (is_white(c)) c = in.get();
    const bool faulty = in.line_faulty();
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = in.get();
    }
    int base = 10;
    bool digits = false;
    if (any_base && c == '0') {
        c = in.get();
        if (c == 'x' || c == 'X') {
            base = 16;
            c = in.get();
        } else {
            base = 8;
            digits = true;  // the 0 itself is a number
        }
    }
    long long magnitude = 0;
    for (int d; (d = digit_value(c, base)) >= 0; c = in.get()) {
        digits = true;
        magnitude = magnitude * base + d;
        if (magnitude > number_cap) magnitude = number_cap;
    }
    in.unget(c);
    if (!digits || faulty) return false;
    varde = static_cast<long>(negative ? -magnitude : magnitude);
    return true;
}

// The speed code of a line speed in bit/s (its index here), or -1.
int speed_code(long speed) {
    static constexpr long speeds[] = {110, 150, 300, 600, 1200, 2400, 4800, 9600};
    for (int code = 0; code < 8; ++code)
        if (speeds[code] == speed) return code;
    return -1;
}

// One text line into `row`. False when it reached 80 characters (the end of the file inside a
// line always does); the row then holds the first 79 so that it stays a valid text. Also false
// for a line that holds a character the code page lacks.
bool read_text_line(TextFile& in, char (&row)[80]) {
    const bool faulty = in.line_faulty();
    int stored = 0;
    for (;;) {
        int tecken = in.get();
        if (tecken == '\n') break;
        if (tecken == EOF) {
            // Past the end every read gives EOF again, so the line would fill up: it is too long.
            row[stored] = '\0';
            return false;
        }
        if (stored < line_length) row[stored] = static_cast<char>(tecken);
        if (++stored == line_length + 1) {
            in.get();
            row[line_length] = '\0';
            return false;
        }
    }
    row[stored] = '\0';
    return !faulty;
}

// The character behind the speed's digits is thrown away, normally its line break. Blanks and
// tabs that a hand editor leaves before the break go with it, so the texts start on the next
// line; anything else on the line keeps that one character's reading, and the rest of the line
// is F1's text.
void skip_after_speed(TextFile& in) {
    const TextFile::Mark start = in.mark();
    int c = in.get();
    while (c == ' ' || c == '\t') c = in.get();
    if (c == '\n') return;
    in.back_to(start);
    in.get();
}

}  // namespace

std::int16_t read_setup(SetupValues& values, SetupVariant variant, const char* path) {
    const bool resident = variant == SetupVariant::resident;
    const std::int16_t fault = resident ? setup_fault_resident : setup_fault_foreground;

    // A file copied from DOS is often named in capitals.
    bool missing = false;
    std::optional<std::string> content = read_whole(path ? path : "setup.dat", missing);
    if (!content && !path && missing) content = read_whole("SETUP.DAT", missing);
    if (!content) {
        error_message(msg::setup_missing);
        return fault;
    }
    TextFile in(as_cp437(std::move(*content)));
    std::int16_t fault_code = 0;
    long varde = 0;

    if (!scan_integer(in, true, varde) || varde != 2) {
        error_message(msg::setup_version);
        fault_code = fault;
    }

    if (fault_code == 0) {
        const char* port_message = resident ? msg::setup_port_resident : msg::setup_port;
        if (!scan_integer(in, false, varde)) {
            varde = 1;
            error_message(port_message);
            fault_code = fault;
        }
        if (varde < 1 || varde > 4) {
            varde = 1;
            error_message(port_message);
            fault_code = fault;
        } else if (resident) {
            --varde;  // the BIOS counts ports from 0
        }
        values.port = static_cast<std::int16_t>(varde);
    }

    if (fault_code == 0) {
        const bool converted = scan_integer(in, false, varde);
        int code = converted ? speed_code(varde) : -1;
        if (code < 0) {
            error_message(resident ? msg::setup_baud_resident : msg::setup_baud);
            fault_code = fault;
            code = 7;
        }
        if (resident) {
            values.baud = static_cast<std::int16_t>(code << 5);
            values.settings = static_cast<std::uint16_t>((values.settings & 0x1F) | (code << 5));
        } else {
            values.baud = static_cast<std::int16_t>(code);
        }
    }

    skip_after_speed(in);
    const int rows = resident ? rows_resident : rows_foreground;
    for (int rad = 0; rad < rows; ++rad) {
        if (!read_text_line(in, values.f_str[rad])) {
            error_message(msg::setup_strings);
            fault_code = fault;
            if (resident) delay(2000);
            break;
        }
    }

    if (fault_code == 0) {
        if (!scan_integer(in, false, varde) || varde < 0 || varde > 1) {
            values.clean_flag_onFxx = 0;
            error_message(msg::setup_flag);
            fault_code = fault;
        } else {
            values.clean_flag_onFxx = static_cast<std::int16_t>(varde);
        }
    }
    return fault_code;
}

std::int16_t read_setup() { return read_setup(term, SetupVariant::foreground); }
