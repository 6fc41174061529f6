// The idle clock both programs' loops test: a minute without a key from either side.
#pragma once

#include <cstdint>

// 1 when 60 seconds have passed since OldTime, else 0.
std::int16_t Idletime();
