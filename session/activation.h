// The activation a resident copy is running, as its console and keyboard see it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/protocol.h"

// Filled from the host's ActivateMsg for the duration of one handler call.
struct Activation {
    int terminal_fd = -1;  // the user's terminal, lent for the call (already in raw mode)
    int cursor_x = 1, cursor_y = 1;
    int columns = 80, rows = 25;
    std::uint8_t cells[screen_columns * screen_rows * 2] = {};
    const std::uint8_t* pending = nullptr;  // terminal bytes read after the hot key
    std::size_t pending_length = 0;
    const char* prelude = nullptr;  // written before the first drawing
    std::size_t prelude_length = 0;
    bool drew = false;  // set by the console once it writes to the terminal
    // What goes back to the host as the program's: the pending bytes unless a console took
    // over the keyboard, then whatever it read and the handler did not take.
    std::uint8_t unused[activation_pending_max] = {};
    std::size_t unused_length = 0;
};

// The activation running now; nullptr outside a handler call.
Activation* current_activation();
// True once the host has asked the running activation to end in order (the session is ending).
// Reading it services the connection without waiting.
bool activation_end_requested();
// The connection's descriptor, for a wait that should wake when the host asks the call to end.
int activation_connection_fd();
