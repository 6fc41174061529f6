// Opening a door line: the device a port number names, its lock, and its line format.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string>

struct LineFormat {
    int speed_code = 7;  // 0 to 7: 110, 150, 300, 600, 1200, 2400, 4800, 9600 bit/s
    int parity = 0;      // 0 none, 1 odd, 2 even
    int stop_bits = 0;   // 0 one, 1 two
    int data_bits = 3;   // 0..3 = 5..8
};

// The one place that knows how this OS names line speeds.
bool speed_for_code(int code, speed_t* speed);

// Port n (1 to 4) is the device named by $TAMBURO_COMn, else /dev/ttyS<n-1>.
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
