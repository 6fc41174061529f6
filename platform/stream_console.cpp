// The line-stream console: code page 437 text out as UTF-8 on a descriptor.
#include "platform/stream_console.h"

#include <unistd.h>

#include <cerrno>

#include "pc/cp437.h"

namespace {

// Controls outside this set, and codes from 0x80 up, go through cp437::to_utf8 in print instead of
// passing as raw bytes.
bool passes_as_control(std::uint8_t ch) { return ch == '\n' || ch == '\r' || ch == '\b' || ch == '\t' || ch == '\a'; }

}  // namespace

void StreamConsole::print(const char* text, std::size_t length) {
    char out[2048];
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Keeps four bytes free, the longest UTF-8 sequence, before each character: at 2045 bytes
        // used the buffer goes out first, so longer text takes several writes.
        if (used + 4 > sizeof out) {
            write_all(out, used);
            used = 0;
        }
        auto ch = static_cast<std::uint8_t>(text[i]);
        if (ch < 0x80 && (ch >= 0x20 || passes_as_control(ch)))
            out[used++] = static_cast<char>(ch);
        else
            used += cp437::to_utf8(ch, out + used);
    }
    write_all(out, used);
}

void StreamConsole::put_glyph(std::uint8_t ch) {
    char out[4];
    write_all(out, cp437::to_utf8(ch, out));
}

void StreamConsole::write_all(const char* bytes, std::size_t length) {
    while (length > 0) {
        // A descriptor may take only part of the bytes; the loop then sends the rest from where it
        // stopped.
        ssize_t n = write(fd_, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody reads the messages any more
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
}
