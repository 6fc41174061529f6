// The visitor's side: keypad codes from the door unit and the visitor line.
#pragma once

#include <cstdint>

#include "terminal/keypad_table.h"

std::uint8_t check_ext_kb();
std::uint8_t ext_char(std::uint8_t kb_value);
