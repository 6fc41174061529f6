// The real clock: calendar seconds from the system, pauses that keep the serial queues moving.
#pragma once

#include "clock.h"

class PosixClock : public Clock {
public:
    std::time_t now() override;
    // Runs the event pump for the whole pause, so bytes keep flowing while the logic waits.
    void delay(unsigned milliseconds) override;
};

// Milliseconds until the calendar clock shows its next second. Nothing a polling loop decides by
// the calendar clock can change before then, so its idle wait may last that long.
unsigned ms_until_next_second();
