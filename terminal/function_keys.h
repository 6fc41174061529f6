// The operator's function keys and other extended keys.
#pragma once

#include <cstdint>

// Handles an extended key (`extended` is 1): the common clearing steps, then F1 to F10.
std::uint8_t function_key(std::uint8_t kb_value);
