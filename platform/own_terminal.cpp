// Whether a terminal device is the one the program itself runs on.
#include "platform/own_terminal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <initializer_list>

namespace {

// /dev/tty stands for whichever terminal controls the process.
constexpr unsigned controlling_tty_major = 5;
constexpr unsigned controlling_tty_minor = 0;

// The device behind a terminal descriptor; 0 when fd is no character device.
dev_t terminal_device(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    return st.st_rdev;
}

}  // namespace

bool is_own_terminal(int fd) {
    dev_t device = terminal_device(fd);
    if (device == 0) return false;
    if (major(device) == controlling_tty_major && minor(device) == controlling_tty_minor) return true;
    for (int own : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (::isatty(own) && terminal_device(own) == device) return true;
    return false;
}
