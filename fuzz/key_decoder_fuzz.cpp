// Coverage-guided fuzzing of the key decoder: any bytes at any times give keys from a bounded queue.
#include <cstdlib>

#include "pc/key_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    KeyDecoder decoder;
    std::int64_t now = 0;
    // Even bytes are keyboard bytes; odd ones say how many milliseconds pass before the next.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        decoder.feed(data[i], now);
        now += data[i + 1] % 64;
        decoder.expire(now);
        if (decoder.queued() > KeyDecoder::queue_size) std::abort();
        if (data[i + 1] & 0x80) {
            while (auto key = decoder.take())
                if (key->extended() && key->scan == 0) std::abort();
        }
    }
    decoder.expire(now + 1000);
    if (decoder.due_in_ms(now + 1000) > KeyDecoder::esc_wait_ms) std::abort();
    return 0;
}
