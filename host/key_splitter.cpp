// Key units and their BIOS words.
#include "host/key_splitter.h"

#include <string>

#include "pc/cp437.h"

namespace {

constexpr std::uint8_t esc = 0x1B;

bool is_parameter(std::uint8_t b) { return b >= 0x20 && b <= 0x3F; }
bool is_final(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }
bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// A UTF-8 character from its lead byte: the bytes that belong to it, or 0 when it may go on.
std::size_t utf8_length(const std::uint8_t* b, std::size_t n, bool at_end) {
    std::size_t want = b[0] >= 0xF0 ? 4 : b[0] >= 0xE0 ? 3 : 2;
    std::size_t i = 1;
    while (i < want && i < n && is_continuation(b[i])) ++i;
    if (i < want && i == n && !at_end) return 0;
    return i;
}

// ESC [ or ESC O and what follows: parameters, then one final byte. A byte that cannot belong
// ends the unit before it.
std::size_t sequence_length(const std::uint8_t* b, std::size_t n, bool at_end) {
    std::size_t i = 2;
    if (b[1] == '[' && n > 2 && b[2] == '[') {  // the Linux console's F1-F5: ESC [ [ letter
        if (n == 3) return at_end ? 3 : 0;
        return is_final(b[3]) ? 4 : 3;
    }
    while (i < n && is_parameter(b[i]) && i < KeySplitter::sequence_max) ++i;
    if (i == KeySplitter::sequence_max) return i;
    if (i == n) return at_end ? n : 0;
    return is_final(b[i]) ? i + 1 : i;
}

// The numbers of a CSI's parameters (sub-parameters after ':' ignored); false when they are not
// plain numbers.
bool csi_numbers(const std::uint8_t* p, std::size_t n, long out[3], int* count) {
    *count = 0;
    long value = -1;
    bool sub = false;
    for (std::size_t i = 0; i <= n; ++i) {
        if (i == n || p[i] == ';') {
            if (*count == 3) return false;
            out[(*count)++] = value < 0 ? 1 : value;
            value = -1;
            sub = false;
        } else if (p[i] == ':') {
            sub = true;
        } else if (p[i] >= '0' && p[i] <= '9') {
            if (sub) continue;
            value = (value < 0 ? 0 : value) * 10 + (p[i] - '0');
            if (value > 0x10FFFF) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

std::size_t KeySplitter::unit_length(const std::uint8_t* b, std::size_t n, bool at_end) {
    if (n == 0) return 0;
    if (b[0] == esc) {
        if (n == 1) return at_end ? 1 : 0;
        std::uint8_t next = b[1];
        if (next == '[' || next == 'O') return sequence_length(b, n, at_end);
        if (next > ' ' && next <= 0x7F) return 2;
        if (next >= 0xC2 && next <= 0xF4) {
            std::size_t rest = utf8_length(b + 1, n - 1, at_end);
            return rest == 0 ? 0 : 1 + rest;
        }
        return 1;  // ESC before ESC, a control byte or a space: the ESC key alone
    }
    if (b[0] >= 0xC2 && b[0] <= 0xF4) return utf8_length(b, n, at_end);
    return 1;
}

std::uint16_t KeySplitter::key_word(const std::uint8_t* unit, std::size_t n) {
    // CSI 27 ; m ; c ~ and CSI c ; m u: the character c with modifiers m - 1 (1 Shift, 2 Alt, 4 Ctrl).
    if (n >= 4 && unit[0] == esc && unit[1] == '[' && (unit[n - 1] == '~' || unit[n - 1] == 'u')) {
        long v[3];
        int count = 0;
        if (csi_numbers(unit + 2, n - 3, v, &count)) {
            long code = -1, modifiers = 1;
            if (unit[n - 1] == '~' && count == 3 && v[0] == 27) code = v[2], modifiers = v[1];
            if (unit[n - 1] == 'u' && count <= 2) code = v[0], modifiers = count == 2 ? v[1] : 1;
            if (code >= 0) {
                long m = modifiers - 1;
                std::string bytes;
                if (m & 2) bytes += static_cast<char>(esc);
                char32_t c = static_cast<char32_t>(code);
                if ((m & 4) && ((c >= '@' && c <= '_') || (c >= 'a' && c <= 'z'))) c &= 0x1F;
                cp437::append_utf8(bytes, c);
                return decode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            }
        }
    }
    return decode(unit, n);
}

std::uint16_t KeySplitter::decode(const std::uint8_t* bytes, std::size_t n) {
    decoder_.reset();
    decoder_.feed(bytes, n, 0);
    decoder_.expire(KeyDecoder::esc_wait_ms);
    if (decoder_.queued() != 1) return 0;
    return decoder_.take()->bios_word();
}
