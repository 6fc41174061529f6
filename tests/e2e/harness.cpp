// End-to-end harness: ptys, libvterm, the door model, waiting with deadlines.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "cp437.h"

namespace e2e {
namespace {

void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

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

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

}  // namespace

const std::string init_sequence = std::string(
    "\x1b" "E1\x04\x00\x0e\x01\x0f\x11\x0f\x00"
    "\x1b" "E2\x04\x04\x0a\x11\x1f\x11\x11\x00"
    "\x1b" "E3\x0a\x04\x0a\x11\x1f\x11\x11\x00"
    "\x1b" "11B\x1b" "21C\x1b" "31D\x1b" "41E\x0c\x1bQ\x1bv", 54);

std::string lcd_at(int row, int column) {
    return std::string{'\x1b', 'Y', static_cast<char>(row + 31), static_cast<char>(column + 31)};
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
        s += ' ';
    }
    return s;
}

std::string bin_dir() { return TAMBURO_BIN_DIR; }

DoorLine::DoorLine() {
    char name[256];
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) fail("openpty");
    slave_path_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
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

Program::Program(const std::string& binary, const std::filesystem::path& directory,
                 std::vector<std::string> environment) {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) fail("forkpty");
    if (pid_ == 0) {
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        ::setenv("TERM", "xterm-256color", 1);
        for (const std::string& e : environment) ::putenv(const_cast<char*>(e.c_str()));
        ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    start_termios_ = termios_bytes(master_);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    vt_ = vterm_new(25, 80);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
}

Program::~Program() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    ::close(master_);
    vterm_free(vt_);
}

void Program::pump() {
    std::string bytes = read_available(master_);
    if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
}

void Program::type(const std::string& keys) { write_all(master_, keys); }

std::string Program::row(int y) const {
    std::string s;
    for (int x = 0; x < 80; ++x) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{y - 1, x}, &cell);
        s += cell.chars[0] ? utf8(cell.chars[0]) : " ";
    }
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

std::string Program::screen() const {
    std::string s;
    for (int y = 1; y <= 25; ++y) s += std::to_string(y) + "|" + row(y) + "\n";
    return s;
}

bool Program::termios_equal_to_start() const { return termios_bytes(master_) == start_termios_; }

std::optional<int> Program::exit_status() {
    if (status_) return status_;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pump();
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
}

ScratchDir::ScratchDir() {
    char tmpl[] = "/tmp/tamburo-e2e-XXXXXX";
    if (!::mkdtemp(tmpl)) fail("mkdtemp");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
}

std::string to_cp437(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xE0) {
            cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
            len = 3;
        } else if (c >= 0xC0) {
            cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
            len = 2;
        }
        if (auto b = cp437::from_unicode(cp)) out += static_cast<char>(*b);
        i += len;
    }
    return out;
}

std::string setup_file(int speed, const std::vector<std::string>& texts, const std::string& command, int flag) {
    std::string s = "2\n1\n" + std::to_string(speed) + "\n";
    for (int i = 0; i < 8; ++i) s += (i < static_cast<int>(texts.size()) ? to_cp437(texts[i]) : "") + "\n";
    s += command + "\n" + std::to_string(flag) + "\n";
    return s;
}

bool wait_until(Program& program, DoorLine& line, const std::function<bool()>& done, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        program.pump();
        line.pump();
        if (done()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[2] = {{program.master_fd(), POLLIN, 0}, {line.master_fd(), POLLIN, 0}};
        // Short slices: the program's exit is noticed by waitpid, not by the descriptors.
        ::poll(fds, 2, static_cast<int>(std::min<long>(left, 20)));
    }
}

}  // namespace e2e
