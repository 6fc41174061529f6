// The visitor's side: keypad codes from the door unit and the visitor line.
#pragma once

#include <cstdint>

// The character of a keypad code; a code outside the table comes back unchanged.
std::uint8_t keypad_translate(std::uint8_t code);

std::uint8_t check_ext_kb();
std::uint8_t ext_char(std::uint8_t kb_value);
