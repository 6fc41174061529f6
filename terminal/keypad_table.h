// The door unit's keypad codes and the characters they stand for, in either letter case.
#pragma once

#include <cstdint>

// The keypad's erase key; it translates to backspace.
inline constexpr std::uint8_t keypad_erase = 0x0D;

// The character of a keypad code; a code outside the table comes back unchanged. The foreground
// program reads the letters in lower case, the resident program in upper case.
std::uint8_t keypad_translate(std::uint8_t code);
std::uint8_t keypad_translate_upper(std::uint8_t code);
