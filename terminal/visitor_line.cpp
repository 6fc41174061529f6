// The foreground program's visitor side: keypad codes from the serial library's input queue.
#include "terminal/visitor_line.h"

#include "platform/asynch.h"
#include "terminal/keypad_table.h"
#include "terminal/line_window.h"
#include "terminal/state.h"

// Polls the serial input queue for one keypad code and translates it, while ext_char applies a
// code to the visitor line.
std::uint8_t check_ext_kb() {
    std::uint8_t result = poll_nothing;
    int tecken_kvar = 0;
    unsigned portstatus = 0;
    qsize_a1(term.port, &tecken_kvar, &portstatus);
    if (tecken_kvar != 0) {
        std::uint8_t ch = poll_nothing;
        rdch_a1(term.port, &ch, &tecken_kvar, &portstatus);
        // The code has already been read from the queue, so one the line does not take is dropped.
        if (visitor_line_takes(ch)) result = ch;
    }
    return keypad_translate(result);
}

std::uint8_t ext_char(std::uint8_t kb_value) { return visitor_char(visitor_line(), kb_value); }
