// The session's memory file, mapped shared so every process of the session sees one PC memory,
// and the one lock its writers hold.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pc/memory.h"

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
