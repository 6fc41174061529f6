// The key decoder: terminal key sequences and UTF-8 into PC keys, by tables.
#include "pc/key_decoder.h"

#include <string_view>

#include "pc/cp437.h"

namespace {

constexpr std::uint8_t esc = 0x1B;

// The keys of a Swedish PC keyboard and what each types, plain, shifted or with AltGr
// (code page 437 bytes; characters the code page lacks, such as the euro sign, are left out).
struct ScanRow {
    std::uint8_t scan;
    std::string_view chars;
};
constexpr ScanRow swedish_keys[] = {
    {0x02, "1!"},     {0x03, "2\"@"},   {0x04, "3#\x9C"}, {0x05, "4$"},     {0x06, "5%"},
    {0x07, "6&"},     {0x08, "7/{"},    {0x09, "8(["},    {0x0A, "9)]"},    {0x0B, "0=}"},
    {0x0C, "+?\\"},   {0x0D, "`"},      {0x10, "qQ"},     {0x11, "wW"},     {0x12, "eE"},
    {0x13, "rR"},     {0x14, "tT"},     {0x15, "yY"},     {0x16, "uU"},     {0x17, "iI"},
    {0x18, "oO"},     {0x19, "pP"},     {0x1A, "\x86\x8F"}, {0x1B, "^~"},   {0x1E, "aA"},
    {0x1F, "sS"},     {0x20, "dD"},     {0x21, "fF"},     {0x22, "gG"},     {0x23, "hH"},
    {0x24, "jJ"},     {0x25, "kK"},     {0x26, "lL"},     {0x27, "\x94\x99"}, {0x28, "\x84\x8E"},
    {0x29, "\xAB"},   {0x2B, "'*"},     {0x2C, "zZ"},     {0x2D, "xX"},     {0x2E, "cC"},
    {0x2F, "vV"},     {0x30, "bB"},     {0x31, "nN"},     {0x32, "mM\xE6"}, {0x33, ",;"},
    {0x34, ".:"},     {0x35, "-_"},     {0x39, " "},      {0x56, "<>|"},
};

constexpr std::array<std::uint8_t, 256> make_scan_table() {
    std::array<std::uint8_t, 256> t{};
    for (const ScanRow& row : swedish_keys)
        for (char c : row.chars) t[static_cast<std::uint8_t>(c)] = row.scan;
    // Ctrl with a letter gives the letter's key; a few control characters have keys of their own.
    for (int c = 1; c <= 26; ++c) t[c] = t['a' + c - 1];
    t[0x08] = 0x0E;  // Backspace, which DEL also becomes
    t[0x09] = 0x0F;
    t[0x0D] = 0x1C;
    t[0x1B] = 0x01;
    return t;
}
constexpr std::array<std::uint8_t, 256> scan_table = make_scan_table();

// The BIOS code of Alt with the key that types ch: the digit row moves to 0x78 and up, the other
// keys keep their scan code; 0 when there is none.
std::uint8_t alt_code(std::uint8_t ch) {
    std::uint8_t scan = ch > ' ' ? scan_table[ch] : 0;
    if (scan >= 0x02 && scan <= 0x0D) return static_cast<std::uint8_t>(scan + 0x76);
    return scan;
}

// Alt with the key right of å (^ ~) would read as the code 27, which the program takes for ESC;
// a PC keyboard in standard mode gives nothing for it, and neither does this.
constexpr std::uint8_t alt_code_like_esc = 0x1B;

constexpr Key extended(std::uint8_t scan) { return Key{0, scan}; }

// Sequences as the terminals send them, written in the decoder's canonical form: the introducer
// ('[' or 'O'), then for '~'-style keys the first parameter and '~'. What the key was pressed
// with is read apart (see finish_sequence); the table names the bare key.
struct Sequence {
    std::string_view canonical;
    Key key;
};
constexpr Sequence sequences[] = {
    // F1-F4: xterm and VT220 (SS3), xterm with modifiers (CSI 1;m P), rxvt (CSI 11~), Linux console.
    {"OP", extended(59)},   {"[P", extended(59)},   {"[11~", extended(59)}, {"[[A", extended(59)},
    {"OQ", extended(60)},   {"[Q", extended(60)},   {"[12~", extended(60)}, {"[[B", extended(60)},
    {"OR", extended(61)},   {"[R", extended(61)},   {"[13~", extended(61)}, {"[[C", extended(61)},
    {"OS", extended(62)},   {"[S", extended(62)},   {"[14~", extended(62)}, {"[[D", extended(62)},
    {"[15~", extended(63)}, {"[[E", extended(63)},
    {"[17~", extended(64)}, {"[18~", extended(65)}, {"[19~", extended(66)}, {"[20~", extended(67)},
    {"[21~", extended(68)},
    // Cursor keys, normal and application mode (rxvt's lower-case finals are read as these).
    {"[A", extended(72)},   {"OA", extended(72)},   {"[B", extended(80)},   {"OB", extended(80)},
    {"[C", extended(77)},   {"OC", extended(77)},   {"[D", extended(75)},   {"OD", extended(75)},
    // Home and End: xterm (CSI/SS3 H F), VT220 and tmux (1~ 4~), rxvt (7~ 8~).
    {"[H", extended(71)},   {"OH", extended(71)},   {"[1~", extended(71)},  {"[7~", extended(71)},
    {"[F", extended(79)},   {"OF", extended(79)},   {"[4~", extended(79)},  {"[8~", extended(79)},
    {"[2~", extended(82)},  {"[3~", extended(83)},  {"[5~", extended(73)},  {"[6~", extended(81)},
    {"[Z", extended(0x0F)},  // Shift+Tab
    {"OM", Key{13, 0x1C}},   // keypad Enter in application mode
};

// The Linux console and rxvt send Shift+F3 to Shift+F10 as F13 to F20 (Shift+F1 and Shift+F2 share
// F11 and F12's 23~ and 24~, which a PC keyboard in standard mode does not give: those stay
// unread).
struct ShiftedFunctionKey {
    std::string_view canonical;
    std::uint8_t bare;
};
constexpr ShiftedFunctionKey shifted_function_keys[] = {
    {"[25~", 61}, {"[26~", 62}, {"[28~", 63}, {"[29~", 64},
    {"[31~", 65}, {"[32~", 66}, {"[33~", 67}, {"[34~", 68},
};

// What a key was pressed with, as xterm counts it in its modifier parameter less one.
constexpr unsigned mod_shift = 1, mod_alt = 2, mod_ctrl = 4, mod_meta = 8;

// The PC keyboard's code for an extended key pressed with modifiers. Alt counts before Ctrl and
// Ctrl before Shift, as the BIOS reads them. F1-F10 move to 84-93 (Shift), 94-103 (Ctrl) and
// 104-113 (Alt); Shift leaves the cursor and editing keys as they are, Ctrl and Alt give them
// their codes of their own (the ones the 84-key board lacks as an enhanced keyboard gives them).
Key with_modifiers(Key key, unsigned mods) {
    if (!key.extended() || mods == 0) return key;
    const bool alt = mods & (mod_alt | mod_meta), ctrl = mods & mod_ctrl, shift = mods & mod_shift;
    const std::uint8_t scan = key.scan;
    if (scan >= 59 && scan <= 68) {
        if (alt) return extended(static_cast<std::uint8_t>(scan + 45));
        if (ctrl) return extended(static_cast<std::uint8_t>(scan + 35));
        return shift ? extended(static_cast<std::uint8_t>(scan + 25)) : key;
    }
    struct Edit {
        std::uint8_t bare, ctrl, alt;
    };
    static constexpr Edit edit_keys[] = {
        {71, 119, 151}, {72, 141, 152}, {73, 132, 153}, {75, 115, 155}, {77, 116, 157},
        {79, 117, 159}, {80, 145, 160}, {81, 118, 161}, {82, 146, 162}, {83, 147, 163},
        {0x0F, 148, 165},
    };
    for (const Edit& e : edit_keys) {
        if (e.bare != scan) continue;
        if (alt) return extended(e.alt);
        if (ctrl) return extended(e.ctrl);
        return key;
    }
    return key;
}

std::optional<Key> lookup(std::string_view canonical) {
    for (const Sequence& s : sequences)
        if (s.canonical == canonical) return s.key;
    return std::nullopt;
}

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }
bool is_final(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }

}  // namespace

std::uint8_t swedish_scan_code(std::uint8_t ch) { return scan_table[ch]; }

void KeyDecoder::feed(const std::uint8_t* bytes, std::size_t length, std::int64_t now_ms) {
    for (std::size_t i = 0; i < length; ++i) feed(bytes[i], now_ms);
}

void KeyDecoder::feed_timed_by(const std::uint8_t* bytes, std::size_t length, std::int64_t (*clock_ms)()) {
    if (length == 0) return;
    if (mid_sequence()) return feed(bytes, length, clock_ms());
    feed(bytes, length, last_ms_);
    if (mid_sequence()) last_ms_ = clock_ms();
}

void KeyDecoder::feed(std::uint8_t byte, std::int64_t now_ms) {
    expire(now_ms);
    step(byte);
    last_ms_ = now_ms;
}

void KeyDecoder::expire(std::int64_t now_ms) {
    if (state_ == State::ground || now_ms - last_ms_ < esc_wait_ms) return;
    if (state_ == State::escape || state_ == State::escape_escape) push(Key{esc, 0x01});
    if (state_ == State::escape_escape) push(Key{esc, 0x01});
    // A sequence or character cut off by time is dropped: its start is long gone.
    state_ = State::ground;
}

int KeyDecoder::due_in_ms(std::int64_t now_ms) const {
    if (state_ == State::ground) return -1;
    std::int64_t left = last_ms_ + esc_wait_ms - now_ms;
    return left > 0 ? static_cast<int>(left) : 0;
}

std::optional<Key> KeyDecoder::take() {
    if (count_ == 0) return std::nullopt;
    Key key = queue_[head_];
    head_ = (head_ + 1) % queue_size;
    --count_;
    if (key.ch == esc) --escs_;
    return key;
}

std::size_t KeyDecoder::room() const {
    // Keys the half-read input may still give beyond one per byte yet to come (worked through
    // case by case: ESC then a byte gives two at most, ESC ESC then a byte three).
    std::size_t pending = 0;
    switch (state_) {
    case State::escape: pending = 1; break;
    case State::escape_escape: pending = 2; break;
    case State::utf8: pending = alt_ ? 1 : 0; break;
    default: break;
    }
    std::size_t used = count_ + pending;
    return used >= queue_size ? 0 : queue_size - used;
}

bool KeyDecoder::holds_esc() const { return escs_ > 0; }

void KeyDecoder::reset() {
    state_ = State::ground;
    head_ = 0;
    count_ = 0;
    escs_ = 0;
}

void KeyDecoder::push(Key key) {
    if (count_ == queue_size) return;
    queue_[(head_ + count_) % queue_size] = key;
    ++count_;
    if (key.ch == esc) ++escs_;
}

void KeyDecoder::step(std::uint8_t byte) {
    switch (state_) {
    case State::ground: ground(byte); break;
    case State::utf8: utf8(byte); break;
    case State::escape: escape(byte); break;
    case State::escape_escape: escape_escape(byte); break;
    case State::csi:
    case State::csi_bracket:
    case State::ss3: sequence(byte); break;
    case State::mouse_report:
        if (--report_left_ == 0) state_ = State::ground;
        break;
    }
}

void KeyDecoder::ground(std::uint8_t byte) {
    if (byte == esc) {
        state_ = State::escape;
    } else if (byte >= 0xC2 && byte <= 0xF4) {
        start_utf8(byte, false);
    } else if (byte < 0x80) {
        character(byte, false);
    }
    // 0x80-0xC1 and 0xF5-0xFF never start a UTF-8 character: dropped.
}

void KeyDecoder::start_utf8(std::uint8_t lead, bool alt) {
    continuation_total_ = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    continuation_left_ = continuation_total_;
    code_point_ = lead & (0x3F >> continuation_total_);
    alt_ = alt;
    state_ = State::utf8;
}

void KeyDecoder::utf8(std::uint8_t byte) {
    if ((byte & 0xC0) != 0x80) {
        state_ = State::ground;
        step(byte);
        return;
    }
    code_point_ = code_point_ << 6 | (byte & 0x3F);
    if (--continuation_left_ > 0) return;
    state_ = State::ground;
    static constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
    bool overlong = code_point_ < least[continuation_total_];
    bool surrogate = code_point_ >= 0xD800 && code_point_ <= 0xDFFF;
    if (overlong || surrogate || code_point_ > 0x10FFFF) return;
    // Only the upper half can come this way; ASCII control bytes in UTF-8 clothing are refused.
    if (code_point_ < 0x80) return;
    if (auto ch = cp437::from_unicode(code_point_)) character(*ch, alt_);
}

void KeyDecoder::escape(std::uint8_t byte) {
    if (byte == esc) {
        state_ = State::escape_escape;
    } else if (byte == '[') {
        state_ = State::csi;
        introducer_ = '[';
        param_length_ = 0;
        alt_sequence_ = false;
    } else if (byte == 'O') {
        state_ = State::ss3;
        introducer_ = 'O';
        param_length_ = 0;
        alt_sequence_ = false;
    } else if (byte == 0x7F) {
        state_ = State::ground;
        push(extended(0x0E));  // Alt+Backspace
    } else if (byte > ' ' && byte < 0x7F) {
        state_ = State::ground;
        character(byte, true);
    } else if (byte >= 0xC2 && byte <= 0xF4) {
        start_utf8(byte, true);
    } else {
        state_ = State::ground;
        push(Key{esc, 0x01});
        step(byte);
    }
}

void KeyDecoder::escape_escape(std::uint8_t byte) {
    if (byte == '[' || byte == 'O') {
        state_ = State::escape;
        escape(byte);
        alt_sequence_ = true;
        return;
    }
    push(Key{esc, 0x01});
    state_ = State::escape;
    escape(byte);
}

void KeyDecoder::sequence(std::uint8_t byte) {
    if (state_ == State::csi && param_length_ == 0 && byte == '[') {
        state_ = State::csi_bracket;  // the Linux console's F1-F5
        return;
    }
    bool parameter = state_ != State::csi_bracket && (byte >= 0x20 && byte <= 0x3F) && byte != '$';
    if (parameter) {
        if (param_length_ < params_.size()) params_[param_length_] = static_cast<char>(byte);
        ++param_length_;  // counted past the end, so an overlong sequence never matches an entry
        return;
    }
    State kind = state_;
    state_ = State::ground;
    if (kind == State::csi && byte == 'M' && param_length_ == 0) {
        // A mouse report of a terminal still reporting: button, column and row follow as bytes
        // of any value, and none of it is a key.
        state_ = State::mouse_report;
        report_left_ = 3;
        return;
    }
    if (is_final(byte) || byte == '$') {
        finish_sequence(kind, byte);
        return;
    }
    // A byte that cannot belong to the sequence ends it; the bytes so far are dropped.
    step(byte);
}

void KeyDecoder::finish_sequence(State kind, std::uint8_t final_byte) {
    if (param_length_ > params_.size()) return;
    // The parameters as numbers (an empty one is 1): at most two, key and modifier.
    unsigned numbers[2] = {1, 1};
    std::size_t count = 0;
    bool digits = false;
    for (std::size_t i = 0; i <= param_length_; ++i) {
        if (i == param_length_ || params_[i] == ';') {
            ++count;
            // A third parameter names no key of these.
            if (count == 2 && i < param_length_) return;
            digits = false;
            continue;
        }
        if (!is_digit(params_[i])) return;
        unsigned& n = numbers[count];
        n = digits ? n * 10 + static_cast<unsigned>(params_[i] - '0') : static_cast<unsigned>(params_[i] - '0');
        digits = true;
        if (n > 999) return;
    }
    if (param_length_ == 0) count = 0;

    std::array<char, 8> canonical{};
    std::size_t n = 0;
    canonical[n++] = introducer_;
    if (kind == State::csi_bracket) canonical[n++] = '[';
    unsigned modifier = 1;
    unsigned mods = alt_sequence_ ? mod_alt : 0;
    const bool tilde_form = kind == State::csi && (final_byte == '~' || final_byte == '^' || final_byte == '$' ||
                                                   final_byte == '@');
    if (tilde_form) {
        // The first parameter names the key, the second says what it was pressed with; rxvt
        // says that by the final instead: ^ Ctrl, $ Shift, @ both.
        if (count == 0 || params_[0] == ';') return;
        for (std::size_t i = 0; i < param_length_ && is_digit(params_[i]); ++i) {
            if (n + 2 > canonical.size()) return;
            canonical[n++] = params_[i];
        }
        canonical[n++] = '~';
        if (count == 2) modifier = numbers[1];
        if (final_byte == '^') mods |= mod_ctrl;
        if (final_byte == '$') mods |= mod_shift;
        if (final_byte == '@') mods |= mod_ctrl | mod_shift;
    } else {
        // Letter keys carry only a modifier: 1;m (or m alone, in old xterm forms such as O2P).
        if (count > 0) modifier = numbers[count - 1];
        std::uint8_t letter = final_byte;
        // rxvt's cursor keys: lower-case finals, CSI for Shift and SS3 for Ctrl.
        if (kind != State::csi_bracket && letter >= 'a' && letter <= 'd') {
            letter = static_cast<std::uint8_t>(letter - 'a' + 'A');
            mods |= introducer_ == '[' ? mod_shift : mod_ctrl;
        }
        canonical[n++] = static_cast<char>(letter);
    }
    if (modifier == 0) return;
    mods |= (modifier - 1) & (mod_shift | mod_alt | mod_ctrl | mod_meta);

    const std::string_view name(canonical.data(), n);
    if (auto key = lookup(name)) {
        push(with_modifiers(*key, mods));
        return;
    }
    for (const ShiftedFunctionKey& f : shifted_function_keys)
        if (f.canonical == name) push(with_modifiers(extended(f.bare), mods | mod_shift));
}

void KeyDecoder::character(std::uint8_t ch, bool alt) {
    if (alt) {
        if (std::uint8_t code = alt_code(ch)) {
            if (code != alt_code_like_esc) push(extended(code));
        } else {
            push(Key{esc, 0x01});
            push(Key{ch, scan_table[ch]});
        }
        return;
    }
    if (ch == 0x7F) ch = 0x08;  // DEL is Backspace, as ^H is
    if (ch == 0x00) {
        push(extended(0x03));  // Ctrl+@, as the BIOS gives it
        return;
    }
    push(Key{ch, scan_table[ch]});
}
