// The foreground program's spine: start-up, the polling loop with its idle clock, shutdown.
#pragma once

#include <cstdint>

#include "terminal/idle_clock.h"

// Exit statuses of the program.
inline constexpr int exit_normal = 0;          // ESC
inline constexpr int exit_setup_fault = 1;     // setup.dat faulty
inline constexpr int exit_source_failure = 2;  // a keyboard reported failure

// One pass: visitor source, operator source, idle test. Returns the new error_flag.
std::uint8_t main_loop_pass(std::uint8_t error_flag);

// The whole program with the installed platform; returns the exit status.
int tamburo_run();
