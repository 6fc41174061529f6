// Coverage-guided fuzzing of the host's screen model: any bytes from the program on the pty, in
// pieces of any size and with resizes between them, never crash or hang libvterm behind it, and
// the repaint it gives is itself safe to draw.
#include <vterm.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/screen/model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first bytes choose the terminal's size and how the rest is cut into reads.
    int rows = 1 + data[0] % 40, cols = 1 + data[1] % 140;
    HostScreen model(rows, cols);
    std::size_t at = 2;
    std::uint32_t cut = data[0] * 131u + data[1];
    while (at < size) {
        cut = cut * 1103515245u + 12345u;
        std::size_t n = 1 + (cut >> 16) % 64;
        if (n > size - at) n = size - at;
        model.feed(reinterpret_cast<const char*>(data + at), n);
        at += n;
        if ((cut & 0xFF) == 7) model.resize(1 + (cut >> 8) % 40, 1 + (cut >> 12) % 140);
    }
    std::uint8_t cells[4000];
    int x = 0, y = 0;
    model.snapshot_cp437(cells, &x, &y);
    if (x < 1 || x > 80 || y < 1 || y > 25) std::abort();
    int row = 0, col = 0;
    model.cursor(&row, &col);
    if (row < 0 || row >= model.rows() || col < 0 || col >= model.cols()) std::abort();

    std::string repaint = model.restore_sequence();
    VTerm* vt = vterm_new(model.rows(), model.cols());
    vterm_set_utf8(vt, 1);
    VTermScreen* vs = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(vs, 1);
    vterm_screen_reset(vs, 1);
    vterm_input_write(vt, repaint.data(), repaint.size());
    vterm_free(vt);
    return 0;
}
