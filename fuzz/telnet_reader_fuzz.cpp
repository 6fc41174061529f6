// Coverage-guided fuzzing of the telnet reader: whatever a server sends, in whatever pieces,
// gives no more line bytes than came, the same line bytes however it is cut, and answers that
// stay within their buffer.
#include <cstdlib>
#include <cstring>

#include "platform/telnet_reader.h"

namespace {

// Feeds the input in pieces whose sizes the input's first byte chooses; returns the line bytes.
std::size_t run(const std::uint8_t* data, std::size_t size, std::size_t piece, std::uint8_t* line) {
    TelnetReader reader;
    TelnetOutput out;
    reader.start(out);
    reader.set_format(FarFormat{9600, 8, 1, 1}, out);
    std::size_t kept = 0;
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t n = size - at < piece ? size - at : piece;
        const std::size_t got = reader.feed(data + at, n, line + kept, out);
        if (got > n || out.size() > TelnetOutput::capacity) std::abort();
        kept += got;
        if (out.size() > TelnetOutput::capacity / 2) out.clear();
    }
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 17;
    ++data;
    --size;
    auto* whole = new std::uint8_t[size + 1];
    auto* cut = new std::uint8_t[size + 1];
    const std::size_t a = run(data, size, size + 1, whole);
    const std::size_t b = run(data, size, piece, cut);
    if (a != b || std::memcmp(whole, cut, a) != 0) std::abort();
    delete[] whole;
    delete[] cut;
    return 0;
}
