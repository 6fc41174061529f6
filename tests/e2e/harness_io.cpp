/*
 * Wraps raw descriptor calls for the rest of the harness, so that a signal does not cut a read or
 * write short and a write that cannot go on ends in an exception carrying errno's text.
 */
#include "tests/e2e/harness_io.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace e2e {

void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Returns only at an error or the end, so fd has to be non-blocking: a blocking one would hold the
// caller once the data ran out.
std::string read_available(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return out;  // EAGAIN, EIO (no slave open) or end
    }
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            fail("write");
        }
    }
}

std::string termios_bytes(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return {};
    return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

}  // namespace e2e
