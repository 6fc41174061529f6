// The session's PC memory: segment:offset access.
#include "pc/memory.h"

#include <algorithm>

void PcMemory::read(std::uint16_t segment, std::uint16_t offset, void* dest, std::size_t length) const {
    if (length == 0) return;  // nothing to copy, and dest may then be null
    std::uint32_t start = linear(segment, offset);
    auto* out = static_cast<std::uint8_t*>(dest);
    std::size_t first = std::min(length, pc_memory_size - start);
    std::memcpy(out, base_ + start, first);
    std::memcpy(out + first, base_, length - first);
}

void PcMemory::write(std::uint16_t segment, std::uint16_t offset, const void* source, std::size_t length) {
    if (length == 0) return;  // an empty table may come as a null pointer, which memcpy never takes
    std::uint32_t start = linear(segment, offset);
    const auto* in = static_cast<const std::uint8_t*>(source);
    std::size_t first = std::min(length, pc_memory_size - start);
    std::memcpy(base_ + start, in, first);
    std::memcpy(base_, in + first, length - first);
}
