// Coverage-guided fuzzing of the door model: any bytes from the program keep the display whole.
#include <cstdlib>

#include "door/display.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    door::Display display;
    for (std::size_t i = 0; i < size; ++i) {
        display.feed(data[i]);
        int row = display.cursor_row(), col = display.cursor_col();
        if (row < 1 || row > 4 || col < 1 || col > 21) std::abort();
    }
    for (int row = 1; row <= 4; ++row)
        if (display.row_text(row).empty()) std::abort();
    return 0;
}
