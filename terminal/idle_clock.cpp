// The idle clock both programs' loops test: a minute without a key from either side.
#include "terminal/idle_clock.h"

#include <ctime>

#include "platform/clock.h"
#include "terminal/state.h"

std::int16_t Idletime() {
    std::time_t NewTime = calendar_time();
    // An unordered comparison (NaN) counts as not yet idle.
    if (std::difftime(NewTime, term.OldTime) >= 60.0f) return 1;
    // Both times are whole seconds, so the answer cannot change before the clock shows
    // OldTime + 60: a platform that sleeps between passes need not wake for it sooner.
    wake_by(term.OldTime + 60);
    return 0;
}

void restart_idle_clock() {
    term.OldTime = calendar_time();
    wake_by(term.OldTime + 60);
}
