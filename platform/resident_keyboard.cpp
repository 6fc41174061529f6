// The resident keyboard operations forwarded to whichever keyboard is installed.
#include "platform/resident_keyboard.h"

#include <cassert>

namespace {
// Borrowed, never deleted here: the installer keeps the keyboard alive while it is installed.
ResidentKeyboard* the_keyboard = nullptr;
}  // namespace

void install_resident_keyboard(ResidentKeyboard* keyboard) { the_keyboard = keyboard; }
ResidentKeyboard& current_resident_keyboard() { assert(the_keyboard); return *the_keyboard; }

int kbready(char* ch, char* scan) {
    Key key;
    // With no key waiting, both out-parameters keep their old values.
    if (!current_resident_keyboard().peek(key)) return 0;
    if (ch) *ch = static_cast<char>(key.ch);
    if (scan) *scan = static_cast<char>(key.scan);
    return 1;
}

int kbfailed() { return current_resident_keyboard().failed() ? 1 : 0; }

int kbgetkey(char* scan) {
    Key key = current_resident_keyboard().take();
    // Where char is signed, scan code 132 is stored as -124; convert through unsigned char before
    // comparing.
    if (scan) *scan = static_cast<char>(key.scan);
    return key.ch;
}
