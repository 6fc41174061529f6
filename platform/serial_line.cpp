// Opening a door line: the device a port number names, its lock, and its line format.
#include "platform/serial_line.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/network_line.h"
#include "platform/own_terminal.h"

bool speed_for_code(int code, speed_t* speed) {
    static const speed_t speeds[] = {B110, B150, B300, B600, B1200, B2400, B4800, B9600};
    // The bounds are the table's first and last index, so a longer table needs a new limit here.
    // On false *speed is left unset.
    if (code < 0 || code > 7) return false;
    *speed = speeds[code];
    return true;
}

std::string serial_device_path(int number) {
    char env_name[16];
    std::snprintf(env_name, sizeof env_name, "TAMBURO_COM%d", number);
    const char* named = std::getenv(env_name);
    // A variable that is set but empty counts as unset.
    if (named && *named) return named;
    char fallback[32];
    // Port numbers start at 1 and ttyS numbers at 0, so port 1 falls back to /dev/ttyS0.
    std::snprintf(fallback, sizeof fallback, "/dev/ttyS%d", number - 1);
    return fallback;
}

std::string port_mapping_text() {
    std::string text;
    for (int number = 1; number <= 4; ++number) {
        char env_name[16];
        std::snprintf(env_name, sizeof env_name, "TAMBURO_COM%d", number);
        const char* named = std::getenv(env_name);
        text += "  COM" + std::to_string(number) + "  " + serial_device_path(number);
        // The same test as in serial_device_path; the two must agree, or the text would credit the
        // variable with a fallback device.
        if (named && *named) text += std::string("  (") + env_name + ")";
        text += "\n";
    }
    return text;
}

void note_line_problem(char* problem, std::size_t size, int number, const std::string& path, const char* what,
                       int error) {
    int n = std::snprintf(problem, size, "COM%d (%s) %s", number, path.c_str(), what);
    // Without an error code there is no reason to add. The length test leaves room for at least
    // the colon, the space and the terminator: with size 80, n may be 77 at most.
    if (!error || n < 0 || n >= static_cast<int>(size) - 2) return;
    std::snprintf(problem + n, size - n, ": %s", std::strerror(error));
    // The notice goes to a code-page-437 screen, and a translated system message is not CP437.
    for (char* c = problem + n; *c; ++c)
        if (static_cast<unsigned char>(*c) >= 0x80) *c = '?';
}

void set_dtr_rts(int fd, bool raised) {
    // Both requests touch only the bits given here and leave the other modem lines as they are.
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
    // The size is a field of several bits, so it has to be cleared first: cfmakeraw leaves CS8,
    // and OR-ing CS7 onto that would still read as CS8.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // data_bits indexes the table unchecked and must be 0 to 3. CLOCAL makes the driver ignore the
    // carrier line; CREAD turns the receiver on.
    t.c_cflag |= sizes[format.data_bits] | CLOCAL | CREAD;
    // PARENB alone means even parity, and PARODD turns it to odd.
    if (format.parity != 0) t.c_cflag |= PARENB | (format.parity == 1 ? PARODD : 0);
    if (format.stop_bits != 0) t.c_cflag |= CSTOPB;
    // Flow control, where there is any, is done in user space: drivers differ in how they honour
    // IXON, and a queue the kernel has stopped cannot be flushed.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // A break is dropped instead of arriving as a zero byte. This has to follow cfmakeraw, which
    // clears the flag.
    t.c_iflag |= IGNBRK;
    // VMIN 1: a read that gives 0 bytes can then only mean hang-up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return errno;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return errno;
    // tcsetattr reports success when it could carry out any of the changes, so the settings are
    // read back and compared.
    termios back{};
    if (::tcgetattr(fd, &back) != 0) return errno;
    if (::cfgetospeed(&back) != speed || (back.c_cflag & CSIZE) != sizes[format.data_bits] ||
        (back.c_iflag & (IXON | IXOFF)) != 0 || (back.c_lflag & ICANON) != 0)
        return EINVAL;
    return 0;
}

int open_serial_line(int number, const std::string& path, const LineFormat& format, char* problem,
                     std::size_t size, bool* lasting) {
    if (lasting) *lasting = false;
    // O_NONBLOCK keeps the open from waiting for carrier, as CLOCAL is not set yet. It stays on,
    // so later reads and writes on this descriptor do not block either.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // The messages are written in code page 437, where \x94 is an o with two dots. A hex
        // escape swallows any hex digits after it, so a following letter a to f would need the
        // string split.
        note_line_problem(problem, size, number, path, "kunde inte \x94ppnas", error);
        if (error == EACCES) note_permission_hint(problem, size, path);
        return -1;
    }
    if (!::isatty(fd)) {
        ::close(fd);
        note_line_problem(problem, size, number, path, "\x84r ingen terminal", 0);
        if (lasting) *lasting = true;
        return -1;
    }
    // Checked before apply_format, which would otherwise switch the operator's own terminal to raw
    // mode.
    if (is_own_terminal(fd)) {
        ::close(fd);
        note_line_problem(problem, size, number, path, "\x84r programmets egen terminal", 0);
        if (lasting) *lasting = true;
        return -1;
    }
    // Locked before the format is set, so a line another program holds is not reconfigured. The
    // lock is advisory: it only keeps out programs that ask for it too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may overwrite errno.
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

namespace {

// Whether the process runs with group `gid` now, and whether the group database lists the user in
// it (a user added with usermod gets the group only at the next login).
bool in_group_now(gid_t gid) {
    // Asked separately because getgroups need not include the effective group.
    if (getegid() == gid) return true;
    int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(n);
    n = ::getgroups(n, groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[i] == gid) return true;
    return false;
}

bool listed_in_group(const char* user, gid_t primary, gid_t gid) {
    int n = 64;
    std::vector<gid_t> groups(n);
    // When 64 entries are too few the call fails and sets n to the number needed, so one retry
    // with that size follows.
    if (::getgrouplist(user, primary, groups.data(), &n) < 0) {
        groups.resize(n);
        if (::getgrouplist(user, primary, groups.data(), &n) < 0) return false;
    }
    for (int i = 0; i < n; ++i)
        if (groups[i] == gid) return true;
    return false;
}

}  // namespace

void note_permission_hint(char* problem, std::size_t size, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    const std::size_t used = std::strlen(problem);
    if (used + 2 >= size) return;
    char* rest = problem + used;
    const std::size_t room = size - used;
    const group* gr = ::getgrgid(st.st_gid);
    const passwd* pw = ::getpwuid(::getuid());
    const std::string group_name = gr ? gr->gr_name : std::to_string(st.st_gid);
    // Copied because the owner lookup below may overwrite the static record getpwuid returns.
    // Without a record, $USER is left for the shell to expand in the suggested command.
    const std::string user = pw ? pw->pw_name : "$USER";
    // The group needs both read and write. Mode 0620 gives only write (020 of 060), so joining the
    // group would not help and the owner is named instead.
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP) || st.st_gid == 0) {
        // No group but root's may open it: only a rule for the device can change that.
        const passwd* owner = ::getpwuid(st.st_uid);
        std::snprintf(rest, room, ". Bara %s f\x86r \x94ppna den (l\x84ge %03o)",
                      owner ? owner->pw_name : std::to_string(st.st_uid).c_str(),
                      static_cast<unsigned>(st.st_mode & 0777));
    } else if (!in_group_now(st.st_gid) && pw && listed_in_group(pw->pw_name, pw->pw_gid, st.st_gid)) {
        std::snprintf(rest, room, ". Du \x84r med i gruppen %s men inte i den h\x84r inloggningen: logga in p\x86 nytt",
                      group_name.c_str());
    } else {
        std::snprintf(rest, room, ". Gruppen %s f\x86r \x94ppna den: sudo usermod -aG %s %s, logga sedan in p\x86 nytt",
                      group_name.c_str(), group_name.c_str(), user.c_str());
    }
}

namespace {

// A pty slave: the driver holds nothing back that XOFF could still stop (it reports an empty
// queue whatever the peer has read), so writes to it need no short driver queue.
bool is_pty(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    unsigned m = major(st.st_rdev);
    return (m >= 136 && m <= 143) || m == 3;  // Unix98 slaves, BSD-style slaves
}

}  // namespace

// Defined here because the header only declares NetworkLine, and unique_ptr needs the complete
// type to destroy it.
Line::Line() = default;
Line::~Line() { close(); }

bool Line::open(int number, const std::string& path, const LineFormat& format, char* problem, std::size_t size,
                bool* lasting) {
    if (is_network_line_name(path)) {
        // Only a device is closed here. A connection still under way must survive, so that the
        // next open() can pick it up from the same NetworkLine.
        if (fd_ >= 0) close();
        if (!network_) network_ = std::make_unique<NetworkLine>();
        short_queue_ = false;
        return network_->open(number, path, format, problem, size, lasting);
    }
    close();
    fd_ = open_serial_line(number, path, format, problem, size, lasting);
    short_queue_ = fd_ >= 0 && !is_pty(fd_);
    return fd_ >= 0;
}

bool Line::is_open() const { return fd_ >= 0 || (network_ && network_->is_open()); }

int Line::fd() const { return fd_ >= 0 ? fd_ : network_ ? network_->fd() : -1; }

short Line::own_events() const { return network_ ? network_->own_events() : 0; }

bool Line::service_own() { return network_ ? network_->flush_own() : true; }

ssize_t Line::read(std::uint8_t* bytes, std::size_t n) {
    // network_ stays allocated after a switch to a device, so it takes a negative fd_ as well to
    // tell that the network line is meant.
    if (network_ && fd_ < 0) return network_->read(bytes, n);
    ssize_t got;
    do got = ::read(fd_, bytes, n);
    while (got < 0 && errno == EINTR);
    return got;
}

// As with writev(2), fewer bytes than offered may be taken; the caller has to keep the rest.
ssize_t Line::writev(const iovec* pieces, int count) {
    if (network_ && fd_ < 0) return network_->writev(pieces, count);
    ssize_t n;
    do n = ::writev(fd_, pieces, count);
    while (n < 0 && errno == EINTR);
    return n;
}

int Line::set_format(const LineFormat& format) {
    if (network_ && fd_ < 0) return network_->set_format(format);
    return apply_format(fd_, format);
}

int Line::unsent() const {
    if (network_ && fd_ < 0) return network_->unsent();
    int queued = 0;
    return ::ioctl(fd_, TIOCOUTQ, &queued) == 0 ? queued : 0;
}

bool Line::wait_sent(std::chrono::milliseconds limit, bool delivered) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (network_ && fd_ < 0) {
            // The line's own pending bytes are pushed out on each pass, as nobody else may be
            // servicing the line during the wait.
            if (!network_->is_open() || !network_->flush_own()) return false;
            if ((delivered ? network_->undelivered() : network_->unsent()) == 0) return true;
        } else {
            int queued = 0;
            if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return true;  // cannot tell: nothing to wait for
            if (queued == 0) {
                // An empty driver queue can still leave one character on its way out: at 110
                // bit/s, ten bits take about 91 ms.
                unsigned lsr = 0;
                // The shift register too, where the driver tells (a pty does not).
                if (::ioctl(fd_, TIOCSERGETLSR, &lsr) != 0 || (lsr & TIOCSER_TEMT)) return true;
            }
        }
        // Tested after the queue, so a limit of 0 still gets one look. The poll without
        // descriptors is just a 2 ms sleep.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::poll(nullptr, 0, 2);
    }
}

void Line::discard_unsent() {
    // Only output is dropped; bytes already received stay readable.
    if (network_ && fd_ < 0) network_->discard_unsent();
    else if (fd_ >= 0) ::tcflush(fd_, TCOFLUSH);
}

int Line::waiting() {
    if (network_ && fd_ < 0) return network_->waiting();
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 ? n : 0;
}

void Line::close(bool orderly) {
    // Has to come before the early return, because fd_ is negative while a network line is in use.
    if (network_) network_->close(orderly);
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    // Needs the descriptor, so it comes before the close.
    set_dtr_rts(fd_, false);
    ::close(fd_);
    // Makes a second close harmless, such as the destructor's after an explicit one.
    fd_ = -1;
}
