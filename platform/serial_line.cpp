// Opening a door line: the device a port number names, its lock, and its line format.
#include "serial_line.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "own_terminal.h"

bool speed_for_code(int code, speed_t* speed) {
    static const speed_t speeds[] = {B110, B150, B300, B600, B1200, B2400, B4800, B9600};
    if (code < 0 || code > 7) return false;
    *speed = speeds[code];
    return true;
}

std::string serial_device_path(int number) {
    char env_name[16];
    std::snprintf(env_name, sizeof env_name, "TAMBURO_COM%d", number);
    const char* named = std::getenv(env_name);
    if (named && *named) return named;
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "/dev/ttyS%d", number - 1);
    return fallback;
}

void note_line_problem(char* problem, std::size_t size, int number, const std::string& path, const char* what,
                       int error) {
    int n = std::snprintf(problem, size, "COM%d (%s) %s", number, path.c_str(), what);
    if (!error || n < 0 || n >= static_cast<int>(size) - 2) return;
    std::snprintf(problem + n, size - n, ": %s", std::strerror(error));
    // The notice goes to a code-page-437 screen, and a translated system message is not CP437.
    for (char* c = problem + n; *c; ++c)
        if (static_cast<unsigned char>(*c) >= 0x80) *c = '?';
}

void set_dtr_rts(int fd, bool raised) {
    int bits = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, raised ? TIOCMBIS : TIOCMBIC, &bits);
}

int apply_format(int fd, const LineFormat& format) {
    speed_t speed;
    if (!speed_for_code(format.speed_code, &speed)) return EINVAL;
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return errno;
    ::cfmakeraw(&t);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= sizes[format.data_bits] | CLOCAL | CREAD;
    if (format.parity != 0) t.c_cflag |= PARENB | (format.parity == 1 ? PARODD : 0);
    if (format.stop_bits != 0) t.c_cflag |= CSTOPB;
    // Flow control, where there is any, is done in user space: drivers differ in how they honour
    // IXON, and a queue the kernel has stopped cannot be flushed.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_iflag |= IGNBRK;
    // VMIN 1: a read that gives 0 bytes can then only mean hang-up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return errno;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return errno;
    termios back{};
    if (::tcgetattr(fd, &back) != 0) return errno;
    if (::cfgetospeed(&back) != speed || (back.c_cflag & CSIZE) != sizes[format.data_bits] ||
        (back.c_iflag & (IXON | IXOFF)) != 0 || (back.c_lflag & ICANON) != 0)
        return EINVAL;
    return 0;
}

int open_serial_line(int number, const std::string& path, const LineFormat& format, char* problem,
                     std::size_t size) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        note_line_problem(problem, size, number, path, "kunde inte \x94ppnas", errno);
        return -1;
    }
    if (!::isatty(fd)) {
        ::close(fd);
        note_line_problem(problem, size, number, path, "\x84r ingen terminal", 0);
        return -1;
    }
    if (is_own_terminal(fd)) {
        ::close(fd);
        note_line_problem(problem, size, number, path, "\x84r programmets egen terminal", 0);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) note_line_problem(problem, size, number, path, "\x84r upptagen av ett annat program", 0);
        else note_line_problem(problem, size, number, path, "kunde inte l\x86sas", error);
        return -1;
    }
    if (int error = apply_format(fd, format)) {
        ::close(fd);
        note_line_problem(problem, size, number, path, "kunde inte st\x84llas in", error);
        return -1;
    }
    set_dtr_rts(fd, true);
    return fd;
}
