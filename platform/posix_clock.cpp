// The real clock: calendar seconds from the system, pauses that keep the serial queues moving.
#include "posix_clock.h"

#include "event_pump.h"

std::time_t PosixClock::now() { return ::time(nullptr); }

void PosixClock::delay(unsigned milliseconds) { event_pump().run_for(milliseconds); }
