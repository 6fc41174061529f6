// End-to-end harness: ptys, libvterm, the door model, waiting with deadlines.
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>
#include <vterm.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "pc/cp437.h"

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

std::vector<pid_t> processes_tagged(const std::string& tag) {
    std::vector<pid_t> pids;
    const std::string needle = "TAMBRES2_E2E_TAG=" + tag;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(environ)), {});
        std::size_t at = 0;
        for (std::size_t end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
            if (text.compare(at, end - at, needle) == 0) {
                pid_t pid = std::stoi(name);
                if (pid != ::getpid()) pids.push_back(pid);
                break;
            }
    }
    return pids;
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

Program::Program(const std::string& binary, const std::filesystem::path& directory,
                 std::vector<std::string> environment, int input_fd, int columns, int rows) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) fail("openpty");
    // Taken before the child exists: it cannot have changed the mode yet.
    start_termios_ = termios_bytes(master_);
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        ::close(master_);
        if (::login_tty(slave) != 0) ::_exit(125);
        if (input_fd >= 0 && ::dup2(input_fd, STDIN_FILENO) < 0) ::_exit(124);
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        ::setenv("TERM", "xterm-256color", 1);
        for (const std::string& e : environment) ::putenv(const_cast<char*>(e.c_str()));
        ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(slave);
    proc_ = "/proc/" + std::to_string(pid_) + "/";
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    vt_ = vterm_new(rows, columns);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    static VTermScreenCallbacks callbacks = [] {
        VTermScreenCallbacks c{};
        c.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
            // Every property is taken (0 would refuse the alternate screen to libvterm).
            if (prop != VTERM_PROP_TITLE) return 1;
            std::string& title = static_cast<Program*>(user)->title_;
#if VTERM_VERSION_MAJOR == 0 && VTERM_VERSION_MINOR < 2
            title = val->string ? val->string : "";
#else
            if (val->string.initial) title.clear();
            title.append(val->string.str, val->string.len);
#endif
            return 1;
        };
        return c;
    }();
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);  // as every terminal a user has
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

void Program::resize(int columns, int rows) {
    pump();  // what was drawn at the old size is read at the old size
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    if (::ioctl(master_, TIOCSWINSZ, &size) != 0) fail("TIOCSWINSZ");
    vterm_set_size(vt_, rows, columns);
}

std::string Program::row(int y) const {
    std::string s;
    for (int x = 0; x < 80; ++x) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{y - 1, x}, &cell);
        if (cell.chars[0])
            cp437::append_utf8(s, cell.chars[0]);
        else
            s += ' ';
    }
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

std::string Program::screen() const {
    std::string s;
    for (int y = 1; y <= 25; ++y) s += std::to_string(y) + "|" + row(y) + "\n";
    return s;
}

std::string Program::cells() const {
    std::string s;
    char buffer[96];
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 80; ++x) {
            VTermScreenCell c{};
            vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
            auto colour = [](const VTermColor& k) {
                if (VTERM_COLOR_IS_DEFAULT_FG(&k) || VTERM_COLOR_IS_DEFAULT_BG(&k)) return std::string("d");
                if (VTERM_COLOR_IS_INDEXED(&k)) return std::to_string(k.indexed.idx);
                return std::to_string(k.rgb.red) + "," + std::to_string(k.rgb.green) + "," + std::to_string(k.rgb.blue);
            };
            std::snprintf(buffer, sizeof buffer, "%d,%d:%x/%s/%s/%d%d%d%d%d%d\n", y + 1, x + 1, c.chars[0],
                          colour(c.fg).c_str(), colour(c.bg).c_str(), c.attrs.bold, c.attrs.underline, c.attrs.italic,
                          c.attrs.blink, c.attrs.reverse, c.attrs.strike);
            s += buffer;
        }
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
    s += "cursor " + std::to_string(cursor.row + 1) + "," + std::to_string(cursor.col + 1) + "\n";
    return s;
}

bool Program::termios_equal_to_start() const { return termios_bytes(master_) == start_termios_; }

namespace {

bool waiting_syscall(long nr) {
    switch (nr) {
#ifdef SYS_poll
    case SYS_poll:
#endif
#ifdef SYS_select
    case SYS_select:
#endif
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
#ifdef SYS_ppoll_time64
    case SYS_ppoll_time64:
#endif
#ifdef SYS_pselect6_time64
    case SYS_pselect6_time64:
#endif
#ifdef SYS_epoll_pwait2
    case SYS_epoll_pwait2:
#endif
    case SYS_ppoll:
    case SYS_pselect6:
    case SYS_epoll_pwait:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool Program::idle() const {
    if (status_) return false;
    // The system call it is blocked in ("running" while it runs), then whether it sleeps: a
    // process woken meanwhile shows R, or D, or S in another call.
    std::ifstream call(proc_ + "syscall");
    std::string first;
    if (!(call >> first)) {
        // No system-call view (a kernel without it): the kernel function it sleeps in.
        std::ifstream wchan(proc_ + "wchan");
        std::string where;
        if (!(wchan >> where) || where == "0") return true;  // nothing to tell by
        if (where.find("poll") == std::string::npos && where.find("select") == std::string::npos) return false;
    } else {
        char* end = nullptr;
        long nr = std::strtol(first.c_str(), &end, 10);
        if (end == first.c_str() || !waiting_syscall(nr)) return false;
    }
    std::ifstream stat(proc_ + "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

long long Program::bytes_read() const {
    std::ifstream io(proc_ + "io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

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

bool private_tmpfs(const std::string& where, const std::string& options, std::string* why) {
    auto failed = [why](const std::string& what) {
        *why = what + ": " + std::strerror(errno);
        return false;
    };
    if (::unshare(CLONE_NEWNS) != 0) {
        // Without the right to mount, a user namespace gives it, the user's own ids kept.
        uid_t uid = ::getuid();
        gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare");
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
        if (::getuid() != uid) return failed("uid_map");
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount --make-rprivate /");
    // The programs under test stay where they are, though a build under `where` (a checkout in
    // /tmp) would be covered: held by a descriptor now, bound into the new file system after.
    const std::string bin = bin_dir();
    int kept = -1;
    if (bin.compare(0, where.size() + 1, where + "/") == 0) {
        kept = ::open(bin.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (kept < 0) return failed(bin);
    }
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return failed("mount " + where);
    if (kept >= 0) {
        std::error_code ec;
        std::filesystem::create_directories(bin, ec);
        std::string source = "/proc/self/fd/" + std::to_string(kept);
        bool bound = ::mount(source.c_str(), bin.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        ::close(kept);
        if (!bound) return failed("mount --bind " + bin);
    }
    return true;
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

::testing::AssertionResult wait_for(Program& program, DoorLine& line, const std::vector<Condition>& conditions,
                                    Clock::duration timeout) {
    auto all = [&] {
        for (const Condition& c : conditions)
            if (!c.holds()) return false;
        return true;
    };
    if (wait_until(program, line, all, timeout)) return ::testing::AssertionSuccess();
    std::ostringstream why;
    why << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count() << " ms, not:";
    for (const Condition& c : conditions)
        if (!c.holds()) why << "\n  " << c.what;
    why << "\nscreen:\n" << program.screen() << "display:\n";
    for (int y = 1; y <= door::Display::rows; ++y) why << "  |" << line.display.row_text(y) << "|\n";
    const std::size_t shown = 240;
    const std::string& r = line.received;
    why << "door received " << r.size() << " bytes, the last: " << hex(r.size() > shown ? r.substr(r.size() - shown) : r);
    return ::testing::AssertionFailure() << why.str();
}

Condition row_is(const Program& program, int y, const std::string& text) {
    return {"screen row " + std::to_string(y) + " is \"" + text + "\"", [&program, y, text] { return program.row(y) == text; }};
}

Condition screen_has(const Program& program, const std::string& text) {
    return {"the screen shows \"" + text + "\"",
            [&program, text] { return program.screen().find(text) != std::string::npos; }};
}

Condition screen_lacks(const Program& program, const std::string& text) {
    return {"the screen no longer shows \"" + text + "\"",
            [&program, text] { return program.screen().find(text) == std::string::npos; }};
}

Condition screen_blank(const Program& program) {
    return {"the screen is blank", [&program] {
                for (int y = 1; y <= 25; ++y)
                    if (!program.row(y).empty()) return false;
                return true;
            }};
}

Condition idle(const Program& program) {
    return {"the program waits for input", [&program] { return program.idle(); }};
}

Condition exited(Program& program) {
    return {"the program has ended", [&program] { return program.exit_status().has_value(); }};
}

Condition door_row(const DoorLine& line, int y, const std::string& text) {
    return {"display row " + std::to_string(y) + " begins with \"" + text + "\"",
            [&line, y, text] { return line.display.row_text(y).starts_with(text); }};
}

Condition door_row_blank(const DoorLine& line, int y) {
    return {"display row " + std::to_string(y) + " is blank",
            [&line, y] { return line.display.row_text(y).find_first_not_of(' ') == std::string::npos; }};
}

Condition door_got(const DoorLine& line, std::size_t mark, const std::string& bytes) {
    return {"the door received, from byte " + std::to_string(mark) + " on, exactly " + hex(bytes),
            [&line, mark, bytes] { return line.received.size() >= mark && line.received.substr(mark) == bytes; }};
}

Condition door_ends_with(const DoorLine& line, const std::string& bytes) {
    return {"the door's bytes end with " + hex(bytes), [&line, bytes] { return line.received.ends_with(bytes); }};
}

Condition has_read(const Program& program, long long before, long long count) {
    return {"the program has read " + std::to_string(count) + " more bytes",
            [&program, before, count] { return program.bytes_read() >= before + count; }};
}

}  // namespace e2e

namespace e2e {

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        fail("free port");
    ::close(fd);
    return ntohs(a.sin_port);
}

namespace {

// Whether something listens on 127.0.0.1:port (read from the kernel's table, since a trial
// connection would be a client of the server and open its device).
bool listening(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

}  // namespace

Ser2net::Ser2net(const DoorLine& line, bool rfc2217, const std::filesystem::path& directory,
                 const std::string& options)
    : config_(directory / "ser2net.yaml"), log_(directory / "ser2net.log"), rfc2217_(rfc2217),
      port_(free_loopback_port()) {
    std::ofstream(config_) << "connection: &door\n"
                           << "  accepter: " << (rfc2217 ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1," << port_
                           << "\n"
                           << "  connector: serialdev," << line.device() << ",9600n81,local\n"
                           << "  options:\n"
                           << "    kickolduser: true\n"
                           << options;
    start();
}

Ser2net::~Ser2net() { stop(); }

void Ser2net::start() {
    if (pid_ > 0) return;
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        // -n in the foreground, -u without UUCP lock files (a pty is no modem line).
        ::execlp("ser2net", "ser2net", "-n", "-u", "-P", (log_.string() + ".pid").c_str(), "-c", config_.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (auto deadline = Clock::now() + 10s; !listening(port_);) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("ser2net ended at start; see " + log_.string());
        }
        if (Clock::now() >= deadline) throw std::runtime_error("ser2net does not listen; see " + log_.string());
        ::poll(nullptr, 0, 10);
    }
}

void Ser2net::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    for (auto deadline = Clock::now() + 5s; ::waitpid(pid_, &status, WNOHANG) != pid_;) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        ::poll(nullptr, 0, 10);
    }
    pid_ = -1;
}

std::string Ser2net::url() const {
    return std::string(rfc2217_ ? "rfc2217" : "socket") + "://127.0.0.1:" + std::to_string(port_);
}

std::filesystem::path session_place(const ScratchDir& work) {
    std::filesystem::path runtime = work.path() / "run";
    std::filesystem::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    work.write("shrc", "if [ -n \"$TAMBRES2_SESSION\" ]; then PS1='inner$ '; else PS1='outer$ '; fi\n");
    return runtime;
}

std::vector<std::string> record_events(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 20 ? line.substr(20) : "?" + line);
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

}  // namespace e2e
