// The door line: a pty whose far end the programs open, read into the door model.
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "tests/e2e/harness_io.h"

namespace e2e {

const std::string init_sequence = std::string(
    "\x1b" "E1\x04\x00\x0e\x01\x0f\x11\x0f\x00"
    "\x1b" "E2\x04\x04\x0a\x11\x1f\x11\x11\x00"
    "\x1b" "E3\x0a\x04\x0a\x11\x1f\x11\x11\x00"
    "\x1b" "11B\x1b" "21C\x1b" "31D\x1b" "41E\x0c\x1bQ\x1bv", 54);

std::string lcd_at(int row, int column) {
    return std::string{'\x1b', 'Y', static_cast<char>(row + 31), static_cast<char>(column + 31)};
}

DoorLine::DoorLine() {
    char name[256];
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) fail("openpty");
    slave_path_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // The programs open the line by its name; inherited, the ends would keep the line alive
    // behind a test's hang-up and make every child look like a holder of the line.
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

DoorLine::~DoorLine() {
    ::close(master_);
    ::close(slave_);
}

void DoorLine::pump() {
    std::string bytes = read_available(master_);
    if (bytes.empty()) return;
    received += bytes;
    display.feed(bytes);
}

void DoorLine::send(const std::string& bytes) { write_all(master_, bytes); }

int DoorLine::speed() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    switch (::cfgetospeed(&t)) {
    case B110: return 110;
    case B150: return 150;
    case B300: return 300;
    case B600: return 600;
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    default: return -1;
    }
}

}  // namespace e2e
