/*
 * Opens the simulator's end of the line, either as the master of a new pty or as an existing
 * terminal device, and keeps its descriptor in fd_. Both ways ask for raw mode and nonblocking
 * access. Failures go through fail(), which records the reason and leaves fd_ at -1.
 * reopen_device() reuses the path and speed stored by open_device(); it overwrites fd_, so an open
 * line must be dropped first.
 */
#include "tools/doorsim/line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace door {

namespace {

// B0 marks an unknown speed; as a real setting it would mean hang up.
speed_t speed_constant(unsigned baud) {
    switch (baud) {
    case 110: return B110;
    case 150: return B150;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    default: return B0;
    }
}

}  // namespace

bool Line::open_pty() {
    pty_ = true;
    fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) return fail("cannot open a pty");
    const char* name = ptsname(fd_);
    if (!name) return fail("no name for the pty");
    path_ = name;
    // Opened once to be set raw: the pty keeps its settings for every program that opens it.
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) return fail("cannot open " + path_);
    termios t{};
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    ::close(slave);
    return nonblocking();
}

bool Line::held() const {
    if (!pty_ || fd_ < 0) return fd_ >= 0;
    // No events are asked for, because poll reports POLLHUP anyway; on a pty master it means that
    // no program has the slave open.
    pollfd p{fd_, 0, 0};
    return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

void Line::drop_unread() {
    if (!pty_) return;
    int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) return;
    // What the master wrote waits in the slave's input queue, so it is flushed from that side.
    tcflush(slave, TCIFLUSH);
    ::close(slave);
}

bool Line::open_device(const std::string& path, unsigned baud) {
    path_ = path;
    baud_ = baud;
    return reopen_device();
}

bool Line::reopen_device() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return fail("cannot open " + path_);
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return fail(path_ + " is no terminal");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // Speed 0 leaves the device's own speed alone.
    if (baud_ != 0) {
        speed_t s = speed_constant(baud_);
        if (s == B0) {
            // fail() adds the text for errno, which no system call has set here.
            errno = EINVAL;
            return fail("no such speed for a device: " + std::to_string(baud_));
        }
        cfsetispeed(&t, s);
        cfsetospeed(&t, s);
    }
    if (tcsetattr(fd_, TCSANOW, &t) != 0) return fail("cannot set up " + path_);
    return true;
}

void Line::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Line::nonblocking() {
    int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return fail("cannot set up the pty");
    return true;
}

bool Line::fail(const std::string& what) {
    // Built before drop(), since close may change errno.
    error_ = what + ": " + std::strerror(errno);
    drop();
    return false;
}

}  // namespace door
