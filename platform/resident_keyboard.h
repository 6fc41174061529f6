// The resident program's keyboard: each keystroke as the BIOS gives it, character and scan code.
#pragma once

#include "pc/key_decoder.h"

// One implementation reads the terminal lent for an activation (activation_console.h), one is a
// fake for tests. Keys are those of a standard keyboard (no F11, F12) with Swedish layout.
class ResidentKeyboard {
public:
    virtual ~ResidentKeyboard() = default;
    // True, with the next keystroke in `key`, when one is waiting; it stays waiting. When nothing
    // at all is waiting, the real keyboard may first wait a moment for something to happen.
    virtual bool peek(Key& key) = 0;
    // Removes the next keystroke, waiting for one when none is there.
    virtual Key take() = 0;
    // True once the keyboard has failed (its input ended while the screen is still there) and
    // every keystroke it gave has been taken: none will come again, and peek no longer waits.
    virtual bool failed() { return false; }
};

void install_resident_keyboard(ResidentKeyboard* keyboard);
ResidentKeyboard& current_resident_keyboard();

// Nonzero when a keystroke is waiting, its character and scan code in the out-parameters; the
// keystroke is not removed.
int kbready(char* ch, char* scan);
// Removes the next keystroke: its character (0 for a key without one) as the result, its scan
// code (0 to 255) through `scan`.
int kbgetkey(char* scan);
// Nonzero when the keyboard has failed and no keystroke of it is left (see ResidentKeyboard::failed).
int kbfailed();
