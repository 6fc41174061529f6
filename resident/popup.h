// The pop-up terminal: the conversation with the door unit over whatever the screen shows, from
// the hot key to ESC.
#pragma once

#include <cstdint>

#include "pc/records.h"

// The handler of every activation. Acts only on the hot key's event (key action 1): saves the
// screen and cursor, opens the link and the door display, runs the loop until ESC or a failure,
// closes the display and puts the screen and cursor back. Any other event changes nothing.
void Tamburo(IV_EVENT* EventPekare);

// One pass of the loop: one door poll, one keyboard poll, one idle test. Returns the new end
// flag: 0 while the conversation runs, 27 after ESC, 254 after a failure.
std::uint8_t popup_pass(std::uint8_t error_flag);

// Backlight off, ESC 'i', form feed: the display as the pop-up leaves it.
void CloseTerminal();
