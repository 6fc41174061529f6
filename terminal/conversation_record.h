// What the record of the conversations holds: the two lines as they stood when finished or
// cleared, the function keys, the waiting state, the door line going and coming back, the
// start and the end. Each event is one line with the local time; nothing happens while no
// record is asked for.
#pragma once

#include <cstdint>

// "start tamburo2" and the like, or any event without a text of its own.
void record_event(const char* what);
// The operator's reply, once for each time it was finished or cleared with something in it.
void record_reply();
// The visitor's line, when it is cleared with something in it.
void record_visitor_line();
// Both lines, before a clear that takes both.
void record_lines();
// F1 to F10 (`number`), with the first words of the prepared text (of the command for F10).
void record_function_key(int number);
// The door line's notice, when the line goes ("" when it has come back).
void record_line_state(const char* problem);
