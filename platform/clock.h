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
    // The caller's next timed decision (the idle rule) can change once the calendar clock shows
    // `second`. A platform that sleeps while nothing happens wakes by then; each call replaces
    // the last, and nothing else needs a wake-up for the time.
    virtual void wake_by(std::time_t second) { (void)second; }
};

void install_clock(Clock* clock);
Clock& current_clock();

std::time_t calendar_time();
void delay(unsigned milliseconds);
void wake_by(std::time_t second);
