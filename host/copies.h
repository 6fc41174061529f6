// The registry of the session's resident copies: their connections, their psps and segments, and
// the ghosts of copies that died under another hook.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

struct Copy {
    int fd = -1;
    bool registered = false;  // has a psp and a segment: this connection is a copy's registration
    bool released = false;    // its memory was released: never called again
    std::uint16_t psp = 0;
    std::uint16_t segment = 0;
    std::int64_t allocated_ms = 0;
    bool hooked = false;  // a block of its psp was seen on a chain
};

// Copies that died under another hook: their blocks stay for the chains to pass through
// until nothing leads to them.
struct Ghost {
    std::uint16_t psp, segment;
};

struct CopyRegistry {
    std::map<int, Copy> by_fd;  // by the connection's descriptor
    std::vector<Ghost> ghosts;
    std::uint16_t next_psp = 1;

    // A registered copy of that psp whose memory was not released.
    bool alive(std::uint16_t psp) const;
    // A registered copy or a ghost holds the segment.
    bool segment_in_use(std::uint16_t segment) const;
};
