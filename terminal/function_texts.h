// The prepared texts of F1 to F8, as both programs show them.
#pragma once

#include <cstdint>

// f_str row `row` on monitor row 1 and from row 1, column 1 of the door display, with the call
// signal between the two for F1; the result of the text's display write.
std::uint8_t prepared_text(int row, bool with_call_signal);
