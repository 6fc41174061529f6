// The real clock: calendar seconds from the system, pauses that keep the serial queues moving.
#pragma once

#include "platform/clock.h"

class PosixClock : public Clock {
public:
    std::time_t now() override;
    // Runs the event pump for the whole pause, so bytes keep flowing while the logic waits.
    void delay(unsigned milliseconds) override;
    // Kept for the idle wait (ms_until_wake_time).
    void wake_by(std::time_t second) override;
};

// Milliseconds until the calendar clock shows the second last given to wake_by, -1 when none is
// pending. Once the clock shows it the request is spent (0 this once, then -1): the caller's
// next pass decides and asks again.
int ms_until_wake_time();

// Milliseconds until the calendar clock shows its next second.
unsigned ms_until_next_second();
