// The BIOS serial services over POSIX serial devices (a pty slave too).
#pragma once

#include <memory>
#include <string>

#include "platform/bioscom.h"

class BiosPort;

// Port p (0 to 3) is the device of COM p+1: $TAMBURO_COM<p+1>, else /dev/ttyS<p>, opened as the
// foreground program opens it (exclusive lock, raw). No flow control and no queue of its own:
// the kernel's receive buffer holds what arrives while nobody reads. While a byte waits, or the
// line goes away, the open port counts as input for the event pump, so a wait there ends.
//
// Input that came before the port was opened is discarded: a line is listened to from its
// opening on, and take_dropped() tells that bytes were. A port that cannot be opened answers
// every service with the timeout bit and neither data ready nor an idle transmitter, and
// problem() says why. A line that vanishes (read gives 0 or EIO, a pty's other side closes) is
// closed at once. Service 0 opens a port that is not open; so does the event pump's idle wait
// (wait_for_input), about once a second. The line going or coming back ends that wait, until
// problem() has been read. The object's end closes its ports.
class PosixBioscom : public Bioscom {
public:
    static constexpr int port_count = 4;

    PosixBioscom();
    ~PosixBioscom() override;
    PosixBioscom(const PosixBioscom&) = delete;
    PosixBioscom& operator=(const PosixBioscom&) = delete;

    unsigned service(int service, std::uint8_t byte, int port) override;
    const char* problem(int port) override;
    const char* device(int port) override;
    bool take_dropped(int port) override;

private:
    std::unique_ptr<BiosPort> ports_[port_count];
    char bad_port_text_[64] = {};
    std::string device_text_;
};
