// The keypad code table.
#include "door/keypad.h"

#include <array>

namespace door {
namespace {

// Maps typed characters to keypad bytes and back by searching one table in both directions. Labels
// and codes must each stay unique, or the later entry could not be found. The codes are not ASCII:
// 0x08 belongs to ö, while erase sends 0x0D.
constexpr std::array<KeypadKey, 30> keys = {{
    {U'a', 0x42}, {U'b', 0x43}, {U'c', 0x44}, {U'd', 0x45}, {U'e', 0x15}, {U'f', 0x2F},
    {U'g', 0x28}, {U'h', 0x31}, {U'i', 0x32}, {U'j', 0x33}, {U'k', 0x2A}, {U'l', 0x29},
    {U'm', 0x34}, {U'n', 0x35}, {U'o', 0x36}, {U'p', 0x2D}, {U'q', 0x23}, {U'r', 0x37},
    {U's', 0x38}, {U't', 0x39}, {U'u', 0x2B}, {U'v', 0x2C}, {U'x', 0x3D}, {U'y', 0x30},
    {U'z', 0x2E}, {U'å', 0x5A}, {U'ä', 0x41}, {U'ö', 0x08}, {U' ', 0x20}, {U'\b', 0x0D},
}};

char32_t fold(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
    switch (c) {
    case U'Å': return U'å';
    case U'Ä': return U'ä';
    case U'Ö': return U'ö';
    case 0x7F: return U'\b';  // DEL, what most terminals send for Backspace
    default: return c;
    }
}

}  // namespace

std::span<const KeypadKey> keypad_keys() { return keys; }

std::optional<std::uint8_t> keypad_code(char32_t typed) {
    // Folding comes first because the table holds only lower-case labels. 'W' becomes 'w', finds
    // no entry and gives nullopt.
    char32_t c = fold(typed);
    for (const KeypadKey& k : keys)
        if (k.label == c) return k.code;
    return std::nullopt;
}

std::optional<char32_t> keypad_label(std::uint8_t code) {
    for (const KeypadKey& k : keys)
        if (k.code == code) return k.label;
    return std::nullopt;
}

}  // namespace door
