// The reader of setup.dat: a DOS text-mode file, scanf-style integers, both programs' variants.
#include "setup.h"

#include <cstdio>

#include "clock.h"
#include "messages.h"
#include "monitor.h"

namespace {

inline constexpr int ctrl_z = 26;
inline constexpr int rows_foreground = 9;  // F1 to F8 and the F10 command
inline constexpr int rows_resident = 8;    // F1 to F8
// Larger than any value the file may hold: a huge number saturates here and is out of range.
inline constexpr long number_cap = 1'000'000'000L;

// Opens `path` for reading, or gives nullptr when it is missing or cannot be read (a directory
// opens on Linux but fails at the first read, so one byte is tried and put back).
std::FILE* open_readable(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return nullptr;
    int first = std::fgetc(file);
    if (first == EOF && std::ferror(file)) {
        std::fclose(file);
        return nullptr;
    }
    if (first != EOF) std::ungetc(first, file);
    return file;
}

// The file as DOS text mode shows it: every CR dropped, and Ctrl-Z ends it for good. Owns the
// file, so every way out of the reader closes it.
class TextFile {
public:
    explicit TextFile(std::FILE* file) : file_(file) {}
    ~TextFile() { std::fclose(file_); }
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    int get() {
        if (pushed_ != EOF) {
            int c = pushed_;
            pushed_ = EOF;
            return c;
        }
        while (!ended_) {
            int c = std::fgetc(file_);
            if (c == '\r') continue;
            if (c == EOF || c == ctrl_z) break;
            return c;
        }
        ended_ = true;
        return EOF;
    }

    // One character back, as ungetc; the end of the file needs no putting back.
    void unget(int c) { pushed_ = c; }

private:
    std::FILE* file_;
    int pushed_ = EOF;
    bool ended_ = false;
};

bool is_white(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int digit_value(int c, int base) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    return d < base ? d : -1;
}

// scanf's "%d" (any_base false) or "%i" (any_base true): white space skipped, an optional sign,
// digits; the character after them stays unread. False when nothing was converted.
bool scan_integer(TextFile& in, bool any_base, long& varde) {
    int c = in.get();
    while (is_white(c)) c = in.get();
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
    if (!digits) return false;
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
// line always does); the row then holds the first 79 so that it stays a valid text.
bool read_text_line(TextFile& in, char (&row)[80]) {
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
    return true;
}

}  // namespace

std::int16_t read_setup(SetupValues& values, SetupVariant variant, const char* path) {
    const bool resident = variant == SetupVariant::resident;
    const std::int16_t fault = resident ? setup_fault_resident : setup_fault_foreground;

    std::FILE* file = open_readable(path);
    if (!file) {
        error_message(msg::setup_missing);
        return fault;
    }
    TextFile in(file);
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

    in.get();  // the character behind the speed's digits, normally its line break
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

std::int16_t read_setup() { return read_setup(term, SetupVariant::foreground, "setup.dat"); }
