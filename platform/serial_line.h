// Opening a door line: the device a port number names, its lock, and its line format; the open
// line, a device or a connection over the network, as both serial libraries use it.
#pragma once

#include <termios.h>

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct LineFormat {
    int speed_code = 7;  // 0 to 7: 110, 150, 300, 600, 1200, 2400, 4800, 9600 bit/s
    int parity = 0;      // 0 none, 1 odd, 2 even
    int stop_bits = 0;   // 0 one, 1 two
    int data_bits = 3;   // 0..3 = 5..8
};

// The one place that knows how this OS names line speeds.
bool speed_for_code(int code, speed_t* speed);

// Port n (1 to 4) is the device named by $TAMBURO_COMn, else /dev/ttyS<n-1>. $TAMBURO_COMn may
// also name a line on the network (network_line.h).
std::string serial_device_path(int number);

// What ports 1 to 4 name now, one line each ("  COM1  /dev/ttyUSB0  (TAMBURO_COM1)"), for a
// usage text: the device, and the variable when it is the variable that names it.
std::string port_mapping_text();

// Opens the device read-write, without becoming its controlling terminal and without blocking,
// checks that it is a terminal and not the program's own (own_terminal.h), takes an exclusive
// lock (a second program on the line is refused; TIOCEXCL alone does not stop root), sets the
// format raw and raises DTR and RTS.
// The descriptor, or -1 with the reason written into `problem` for the operator; `lasting` (when
// given) then says whether the fault lies in what the device is (no terminal, the program's own),
// which trying again cannot mend, rather than in its absence or its use by another program.
int open_serial_line(int number, const std::string& path, const LineFormat& format, char* problem,
                     std::size_t size, bool* lasting = nullptr);

// 0 when the line took the format, else the errno of the call that refused it (EINVAL when the
// settings read back differ from the ones asked for).
int apply_format(int fd, const LineFormat& format);

// Modem-control lines; a pty has none and says ENOTTY, which is no fault.
void set_dtr_rts(int fd, bool raised);

// "COMn (path) what: the system's reason" in code page 437 (a translated system message is not).
void note_line_problem(char* problem, std::size_t size, int number, const std::string& path, const char* what,
                       int error);

// After a refusal for lack of permission: which group may open the device and how to join it
// (or that a new login is needed, or that no group may), appended to `problem`.
void note_permission_hint(char* problem, std::size_t size, const std::string& path);

class NetworkLine;

// An open door line: a serial device (a pty slave too), or rfc2217://HOST:PORT or
// socket://HOST:PORT. Everything above it sees one descriptor to poll and reads and writes the
// line's bytes, whichever it is.
class Line {
public:
    Line();
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // As open_serial_line, for whatever `path` names. A network connection still under way
    // counts as not open, with a notice saying so; the next open() looks at it again.
    bool open(int number, const std::string& path, const LineFormat& format, char* problem, std::size_t size,
              bool* lasting = nullptr);
    bool is_open() const;
    // The descriptor to poll, -1 when not open.
    int fd() const;
    // A connection over the network rather than a device.
    bool network() const { return fd_ < 0 && network_ != nullptr; }
    // A real serial device, whose driver queue an XOFF cannot stop: writes to it are kept short.
    // (A pty and a network line report nothing useful and are not held back.)
    bool short_queue() const { return short_queue_; }
    // Events the line needs for itself (a network line's own telnet bytes waiting to go), and
    // their servicing; false (errno set) when the line is gone.
    short own_events() const;
    bool service_own();
    // As read(2) and writev(2) on the device, in line bytes.
    ssize_t read(std::uint8_t* bytes, std::size_t n);
    ssize_t writev(const iovec* pieces, int count);
    // 0, or the errno of the refusal (as apply_format).
    int set_format(const LineFormat& format);
    // Bytes written that have not left yet; 0 when it cannot tell.
    int unsent() const;
    // Waits, at most `limit`, until every byte written has left; true when they have. With
    // `delivered`, on a network line until the far end has them too.
    bool wait_sent(std::chrono::milliseconds limit, bool delivered = false);
    void discard_unsent();
    // Line bytes that can be read now without waiting; -1 (errno set, 0 for an orderly end)
    // when the line is gone and nothing it sent is left to read.
    int waiting();
    // Drops DTR and RTS, releases the lock and closes; a line that has gone (not `orderly`) is
    // closed without waiting for its far end.
    void close(bool orderly = true);

private:
    int fd_ = -1;
    bool short_queue_ = false;
    std::unique_ptr<NetworkLine> network_;
};
