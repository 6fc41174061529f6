// The idle clock both programs' loops test: a minute without a key from either side.
#pragma once

#include <cstdint>

// 1 when 60 seconds have passed since OldTime, else 0.
std::int16_t Idletime();

// Starts the idle clock now (OldTime) and tells the platform the second its answer can next
// change, so that a loop that sleeps before its first test, or right after a return to the
// waiting state, still wakes for it.
void restart_idle_clock();
