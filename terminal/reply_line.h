// The operator's side: PC keys and the reply line.
#pragma once

#include <cstdint>

std::uint8_t check_int_kb();
std::uint8_t int_char(std::uint8_t kb_value);
