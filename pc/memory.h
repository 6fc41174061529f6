// The session's PC memory: a real-mode address space of 1 MiB, read and written as segment:offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "pc/records.h"

// The PC memory's size and layout: the vector table at 0 (vector n at 4n); the host's own entries
// (no control block) in segment 0xF000; each resident copy gets one 64 KiB segment from the host.
inline constexpr std::size_t pc_memory_size = 0x100000;
inline constexpr std::uint16_t pc_bios_segment = 0xF000;
inline constexpr std::uint16_t pc_copy_segment_size_paragraphs = 0x1000;

// A view of pc_memory_size bytes, wherever they lie: the session's shared mapping, or an array of
// a unit test. The one address rule: linear address = segment * 16 + offset, and an address past
// the end wraps to the start, as on a PC without the A20 line. Byte runs go on at the start too;
// a record taken whole (at, load, store) must lie whole inside memory, or it is refused, since any
// process of the user's may have written anything into the pointers that lead to it.
class PcMemory {
public:
    explicit PcMemory(std::uint8_t* base) : base_(base) {}

    static std::uint32_t linear(std::uint16_t segment, std::uint16_t offset) {
        return (static_cast<std::uint32_t>(segment) * 16 + offset) % pc_memory_size;
    }

    std::uint8_t byte(std::uint16_t segment, std::uint16_t offset) const { return base_[linear(segment, offset)]; }
    void set_byte(std::uint16_t segment, std::uint16_t offset, std::uint8_t value) {
        base_[linear(segment, offset)] = value;
    }
    std::uint16_t word(std::uint16_t segment, std::uint16_t offset) const {
        std::uint16_t value;
        read(segment, offset, &value, sizeof value);
        return value;
    }
    void set_word(std::uint16_t segment, std::uint16_t offset, std::uint16_t value) {
        write(segment, offset, &value, sizeof value);
    }
    FarPtr far(std::uint16_t segment, std::uint16_t offset) const { return get<FarPtr>(segment, offset); }
    void set_far(std::uint16_t segment, std::uint16_t offset, FarPtr value) { put(segment, offset, value); }

    // Interrupt vector n, the far pointer at 0000:4n.
    FarPtr vector(std::uint8_t n) const { return far(0, static_cast<std::uint16_t>(4 * n)); }
    void set_vector(std::uint8_t n, FarPtr value) { set_far(0, static_cast<std::uint16_t>(4 * n), value); }

    // Byte runs; a run that crosses the end of memory goes on at its start.
    void read(std::uint16_t segment, std::uint16_t offset, void* dest, std::size_t length) const;
    void write(std::uint16_t segment, std::uint16_t offset, const void* source, std::size_t length);

    template <class T>
    T get(std::uint16_t segment, std::uint16_t offset) const {
        T value;
        read(segment, offset, &value, sizeof value);
        return value;
    }
    template <class T>
    void put(std::uint16_t segment, std::uint16_t offset, const T& value) {
        write(segment, offset, &value, sizeof value);
    }

    // A record that lies whole inside memory, in place (a control block read and changed by
    // another process); nullptr when it would cross the end.
    template <class T>
    T* at(std::uint16_t segment, std::uint16_t offset) const {
        std::uint32_t start = linear(segment, offset);
        if (start + sizeof(T) > pc_memory_size) return nullptr;
        return reinterpret_cast<T*>(base_ + start);
    }
    // A record copied out of or into memory at a linear address; false, with nothing copied, when
    // it would cross the end.
    template <class T>
    bool load(std::uint32_t at, T* out) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (at > pc_memory_size || sizeof(T) > pc_memory_size - at) return false;
        std::memcpy(out, base_ + at, sizeof(T));
        return true;
    }
    template <class T>
    bool store(std::uint32_t at, const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (at > pc_memory_size || sizeof(T) > pc_memory_size - at) return false;
        std::memcpy(base_ + at, &value, sizeof(T));
        return true;
    }

    std::uint8_t* data() const { return base_; }

private:
    std::uint8_t* base_;
};
