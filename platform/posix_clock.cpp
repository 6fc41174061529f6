// The real clock: calendar seconds from the system, pauses that keep the serial queues moving.
#include "platform/posix_clock.h"

#include <algorithm>
#include <chrono>

#include "platform/event_pump.h"

namespace {
// One program, one idle rule: the second its decision can next change, or -1.
std::time_t wake_second = -1;
}  // namespace

std::time_t PosixClock::now() { return ::time(nullptr); }

void PosixClock::delay(unsigned milliseconds) { event_pump().run_for(milliseconds); }

void PosixClock::wake_by(std::time_t second) { wake_second = second; }

namespace {
// time() reads a coarse clock that lags the precise one by up to a kernel tick (4 ms seen here,
// 10 ms at 100 Hz): a wait for a second lasts to the precise second plus that lag, so that time()
// shows it when the wait ends.
constexpr long long coarse_lag_ms = 12;

long long ms_until_second(std::time_t second) {
    using namespace std::chrono;
    long long now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<long long>(second) * 1000 - now_ms + coarse_lag_ms;
}
}  // namespace

int ms_until_wake_time() {
    if (wake_second < 0) return -1;
    if (::time(nullptr) >= wake_second) {
        wake_second = -1;
        return 0;
    }
    return static_cast<int>(std::clamp(ms_until_second(wake_second), 1LL, 24LL * 3600 * 1000));
}

unsigned ms_until_next_second() {
    return static_cast<unsigned>(std::clamp(ms_until_second(::time(nullptr) + 1), 1LL, 1000 + coarse_lag_ms));
}
