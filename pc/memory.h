// The session's PC memory: a real-mode address space of 1 MiB, read and written as segment:offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "pc/records.h"
#include "session/protocol.h"

// A view of pc_memory_size bytes, wherever they lie: the session's shared mapping, or an array of
// a unit test. Linear address = segment * 16 + offset; an address past the end wraps to the start,
// as on a PC without the A20 line.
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
    std::uint8_t* data() const { return base_; }

private:
    std::uint8_t* base_;
};

// The session's memory file mapped shared, so every process of the session sees one memory.
class MappedPcMemory {
public:
    // Opens and maps an existing memory file. Refused, with the reason in *why, unless it is a
    // regular file (no symbolic link) owned by this user, mode 0600, of pc_memory_size bytes.
    static std::unique_ptr<MappedPcMemory> open(const std::string& path, std::string* why = nullptr);
    // Makes a new memory file (mode 0600, zero-filled; an existing file is an error) and maps it.
    static std::unique_ptr<MappedPcMemory> create(const std::string& path, std::string* why = nullptr);

    ~MappedPcMemory();
    MappedPcMemory(const MappedPcMemory&) = delete;
    MappedPcMemory& operator=(const MappedPcMemory&) = delete;

    PcMemory& memory() { return memory_; }
    int fd() const { return fd_; }

private:
    MappedPcMemory(int fd, std::uint8_t* base) : fd_(fd), memory_(base) {}
    int fd_;
    PcMemory memory_;
};

// The lock every writer of the vectors and control blocks holds (flock on the memory file), so a
// change made of several stores is seen whole. Readers that need a consistent view take it shared.
class PcMemoryLock {
public:
    enum Mode { shared, exclusive };
    explicit PcMemoryLock(int fd, Mode mode = exclusive);
    ~PcMemoryLock();
    PcMemoryLock(const PcMemoryLock&) = delete;
    PcMemoryLock& operator=(const PcMemoryLock&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};
