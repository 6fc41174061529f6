// The door unit's keypad: the code each key sends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace door {

struct KeypadKey {
    char32_t label;      // the key's letter as printed on it (lower case), ' ', or '\b' for erase
    std::uint8_t code;   // the byte the door unit sends
};

// The 30 keys: 28 letters (no w), space and erase.
std::span<const KeypadKey> keypad_keys();

// The code a typed character sends: letters in either case (å ä ö included), space, and
// backspace for the erase key. Nothing for a character the keypad lacks.
std::optional<std::uint8_t> keypad_code(char32_t typed);

// The key that sends a code (its label as in KeypadKey); nothing for a code no key sends.
std::optional<char32_t> keypad_label(std::uint8_t code);

}  // namespace door
