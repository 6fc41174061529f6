// The idle clock both programs' loops test: a minute without a key from either side.
#include "idle_clock.h"

#include <ctime>

#include "clock.h"
#include "state.h"

std::int16_t Idletime() {
    std::time_t NewTime = calendar_time();
    // An unordered comparison (NaN) counts as not yet idle.
    return std::difftime(NewTime, term.OldTime) >= 60.0f ? 1 : 0;
}
