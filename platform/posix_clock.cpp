// The real clock: calendar seconds from the system, pauses that keep the serial queues moving.
#include "posix_clock.h"

#include <algorithm>
#include <chrono>

#include "event_pump.h"

std::time_t PosixClock::now() { return ::time(nullptr); }

void PosixClock::delay(unsigned milliseconds) { event_pump().run_for(milliseconds); }

unsigned ms_until_next_second() {
    using namespace std::chrono;
    // time() reads a coarse clock that lags the precise one by up to a kernel tick (4 ms seen
    // here, 10 ms at 100 Hz): count to the second after the one time() shows, plus that lag.
    constexpr long long coarse_lag_ms = 12;
    long long now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    long long left = (static_cast<long long>(::time(nullptr)) + 1) * 1000 - now_ms;
    return static_cast<unsigned>(std::clamp(left + coarse_lag_ms, 1LL, 1000 + coarse_lag_ms));
}
