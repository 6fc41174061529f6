// The real clock: calendar seconds from the system, pauses that keep the serial queues moving.
#include "posix_clock.h"

#include <chrono>

#include "event_pump.h"

std::time_t PosixClock::now() { return ::time(nullptr); }

void PosixClock::delay(unsigned milliseconds) { event_pump().run_for(milliseconds); }

unsigned ms_until_next_second() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000;
    return static_cast<unsigned>(1000 - ms) + 1;  // the extra millisecond lands past the boundary
}
