// The registry of copies.
#include "host/copies.h"

#include <algorithm>

// The map is keyed by descriptor, so finding a psp takes a scan.
bool CopyRegistry::alive(std::uint16_t psp) const {
    for (const auto& [fd, c] : by_fd)
        if (c.registered && !c.released && c.psp == psp) return true;
    return false;
}

// Unlike alive(), this also counts released copies, and ghosts too, as holding their segment.
bool CopyRegistry::segment_in_use(std::uint16_t segment) const {
    for (const auto& [fd, c] : by_fd)
        if (c.registered && c.segment == segment) return true;
    return std::any_of(ghosts.begin(), ghosts.end(), [segment](const Ghost& g) { return g.segment == segment; });
}
