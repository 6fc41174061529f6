// The calendar clock and millisecond pauses, behind a seam so tests can move time themselves.
#pragma once

#include <ctime>

class Clock {
public:
    virtual ~Clock() = default;
    // Calendar time in whole seconds.
    virtual std::time_t now() = 0;
    // Pause; background work of the platform (the serial queues) goes on meanwhile.
    virtual void delay(unsigned milliseconds) = 0;
};

void install_clock(Clock* clock);
Clock& current_clock();

std::time_t calendar_time();
void delay(unsigned milliseconds);
