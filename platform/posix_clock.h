// The real clock: calendar seconds from the system, pauses that keep the serial queues moving.
#pragma once

#include "clock.h"

class PosixClock : public Clock {
public:
    std::time_t now() override;
    // Runs the event pump for the whole pause, so bytes keep flowing while the logic waits.
    void delay(unsigned milliseconds) override;
};
