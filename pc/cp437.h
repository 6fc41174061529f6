// Code page 437, the character set text is held in, to and from Unicode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cp437 {

// The glyph a byte shows on the screen: control bytes show their pictures (1 is a smiling face),
// 0 shows as a blank.
char32_t to_unicode(std::uint8_t ch);

// The byte for a typed character, for the characters 0x80 to 0xFF of the code page; ASCII maps
// to itself. Characters the code page lacks (and the pictures of the control bytes) give nothing.
std::optional<std::uint8_t> from_unicode(char32_t code_point);

// The code points of `text` when it is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), else nothing.
std::optional<std::u32string> decode_utf8(std::string_view text);

// UTF-8 of the glyph of ch, written to out (at least 4 bytes); returns the number of bytes.
std::size_t to_utf8(std::uint8_t ch, char* out);

// UTF-8 of a code point up to U+10FFFF, written to out (at least 4 bytes); returns the number of
// bytes. The one writer of UTF-8 in the system.
std::size_t encode_utf8(char32_t c, char* out);

// The same, appended to a string.
void append_utf8(std::string& s, char32_t c);

}  // namespace cp437
