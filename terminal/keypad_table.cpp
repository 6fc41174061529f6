// The door unit's keypad codes and the characters they stand for, in either letter case.
#include "terminal/keypad_table.h"

#include <array>

#include "terminal/state.h"

namespace {

struct KeypadEntry {
    std::uint8_t code;
    std::uint8_t lower;
    std::uint8_t upper;
};

// Code page 437 (ä 0x84/Ä 0x8E, å 0x86/Å 0x8F, ö 0x94/Ö 0x99); no key gives w.
constexpr std::array<KeypadEntry, 30> keypad_table = {{
    {0x08, 0x94, 0x99}, {keypad_erase, key_backspace, key_backspace}, {0x15, 'e', 'E'}, {0x20, ' ', ' '},
    {0x23, 'q', 'Q'},   {0x28, 'g', 'G'},  {0x29, 'l', 'L'},  {0x2A, 'k', 'K'},  {0x2B, 'u', 'U'},
    {0x2C, 'v', 'V'},   {0x2D, 'p', 'P'},  {0x2E, 'z', 'Z'},  {0x2F, 'f', 'F'},  {0x30, 'y', 'Y'},
    {0x31, 'h', 'H'},   {0x32, 'i', 'I'},  {0x33, 'j', 'J'},  {0x34, 'm', 'M'},  {0x35, 'n', 'N'},
    {0x36, 'o', 'O'},   {0x37, 'r', 'R'},  {0x38, 's', 'S'},  {0x39, 't', 'T'},  {0x3D, 'x', 'X'},
    {0x41, 0x84, 0x8E}, {0x42, 'a', 'A'},  {0x43, 'b', 'B'},  {0x44, 'c', 'C'},  {0x45, 'd', 'D'},
    {0x5A, 0x86, 0x8F},
}};

// Every byte's character in one case, itself where the keypad has no such code: the loop asks
// on every pass, so the answer is a look-up, not a search.
constexpr std::array<std::uint8_t, 256> translation(bool upper) {
    std::array<std::uint8_t, 256> to{};
    for (int code = 0; code < 256; ++code) to[code] = static_cast<std::uint8_t>(code);
    for (const KeypadEntry& entry : keypad_table) to[entry.code] = upper ? entry.upper : entry.lower;
    return to;
}

constexpr std::array<std::uint8_t, 256> to_lower = translation(false);
constexpr std::array<std::uint8_t, 256> to_upper = translation(true);

}  // namespace

std::uint8_t keypad_translate(std::uint8_t code) { return to_lower[code]; }

std::uint8_t keypad_translate_upper(std::uint8_t code) { return to_upper[code]; }
