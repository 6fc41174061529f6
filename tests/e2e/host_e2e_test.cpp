// The session host end to end: a session started on a pty the test reads as the user's terminal,
// a shell in it, resident copies played by the session driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string driver() { return e2e::bin_dir() + "/session_driver"; }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string termios_bytes(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return {};
    return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

// The user's terminal: a pty whose master the test holds, read into libvterm (alternate screen
// on, as a terminal emulator has it) and into a log of every byte.
class UserTerminal {
public:
    UserTerminal(std::vector<std::string> args, const fs::path& dir, std::vector<std::string> env = {}) {
        winsize size{25, 80, 0, 0};
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            ::setenv("TERM", "xterm-256color", 1);
            ::setenv("SHELL", "/bin/sh", 1);
            ::setenv("PS1", "PROMPT> ", 1);
            ::unsetenv("ENV");
            ::unsetenv("TAMBRES2_SESSION");
            for (std::string& e : env) ::putenv(e.data());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        start_termios_ = termios_bytes(master_);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        vt_ = vterm_new(25, 80);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_enable_altscreen(screen_, 1);
        vterm_screen_reset(screen_, 1);
    }
    ~UserTerminal() {
        if (!status_) {
            // The session's host is in the driver's process group; the shell and copies end
            // when it does.
            ::kill(-pid_, SIGTERM);
            if (!wait_exit(5s)) {
                ::kill(-pid_, SIGKILL);
                wait_exit(5s);
            }
        }
        ::close(master_);
        vterm_free(vt_);
    }
    UserTerminal(const UserTerminal&) = delete;
    UserTerminal& operator=(const UserTerminal&) = delete;

    void pump() {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return;
            log.append(buf, static_cast<std::size_t>(n));
            vterm_input_write(vt_, buf, static_cast<std::size_t>(n));
        }
    }
    // Writes everything, reading the terminal meanwhile so that neither side can block the other.
    void type(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                pump();
                pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 20);
            }
        }
        pump();
    }
    bool wait_for(const std::function<bool()>& done, Clock::duration timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            pump();
            if (done()) return true;
            if (Clock::now() > deadline) return false;
            pollfd p{master_, POLLIN, 0};
            ::poll(&p, 1, 10);
        }
    }
    bool wait_text(const std::string& text, Clock::duration timeout = 10s) {
        return wait_for([&] { return screen().find(text) != std::string::npos; }, timeout);
    }
    std::string row(int y) const {
        std::string s;
        for (int x = 0; x < 80; ++x) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(screen_, VTermPos{y - 1, x}, &cell);
            char32_t c = cell.chars[0];
            if (c == 0 || c == 0xFFFFFFFF) c = ' ';
            if (c < 0x80) s += static_cast<char>(c);
            else s += '?';
        }
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    }
    std::string screen() const {
        std::string s;
        for (int y = 1; y <= 25; ++y) s += row(y) + "\n";
        return s;
    }
    // Every cell with its attributes and the cursor, to compare two screens exactly.
    std::string cells() const {
        std::string s;
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < 80; ++x) {
                VTermScreenCell c{};
                vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
                s += std::to_string(c.chars[0]) + "/" + std::to_string(c.attrs.bold) + std::to_string(c.attrs.reverse) +
                     std::to_string(c.attrs.underline) + "/" + std::to_string(c.fg.type) + ":" +
                     std::to_string(c.fg.indexed.idx) + "/" + std::to_string(c.bg.type) + ":" +
                     std::to_string(c.bg.indexed.idx) + " ";
            }
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
        return s + "cursor " + std::to_string(pos.row) + "," + std::to_string(pos.col);
    }
    bool wait_exit(Clock::duration timeout) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            pump();
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                pump();
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::optional<int> status() const { return status_; }
    bool termios_as_at_start() const { return termios_bytes(master_) == start_termios_; }

    std::string log;

private:
    pid_t pid_ = -1;
    int master_ = -1;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    std::string start_termios_;
    std::optional<int> status_;
};

// A session started in a scratch directory, with the shell's prompt up and the session's
// directory known.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        term = std::make_unique<UserTerminal>(std::vector<std::string>{driver(), "start"}, scratch.path());
        ASSERT_TRUE(term->wait_text("PROMPT>")) << term->screen();
        session = shell_output("echo \"S=$TAMBRES2_SESSION\"", "S=");
        ASSERT_FALSE(session.empty()) << term->screen();
        host_pid = std::stoi(fs::path(session).filename().string().substr(1));
    }

    // Runs a command in the shell and gives the text after `mark` on the row where it appears.
    std::string shell_output(const std::string& command, const std::string& mark) {
        term->type(command + "\r");
        std::string found;
        term->wait_for([&] {
            for (int y = 1; y <= 25; ++y) {
                std::string r = term->row(y);
                if (r.rfind(mark, 0) == 0 && r.size() > mark.size()) {
                    found = r.substr(mark.size());
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Installs a driver copy in mode quick or hold; waits for its first activation (the time
    // table's) to have returned.
    void install_copy(const std::string& mode) {
        copy_log = scratch.path() / "copy.log";
        term->type(driver() + " copy " + copy_log.string() + " " + mode + "\r");
        ASSERT_TRUE(term->wait_for([&] { return read_file(copy_log).find("done") != std::string::npos; }))
            << read_file(copy_log) << term->screen();
        std::string log = read_file(copy_log);
        copy_pid = std::stoi(log.substr(log.find("pid=") + 4));
    }

    // Starts `cat > file` in raw mode, so that every byte the program gets lands in the file.
    fs::path start_recorder() {
        fs::path out = scratch.path() / "received";
        term->type("stty raw -echo; cat > " + out.string() + "; stty sane\r");
        EXPECT_TRUE(term->wait_for([&] { return fs::exists(out); }));
        return out;
    }
    bool wait_file(const fs::path& p, const std::string& content, Clock::duration timeout = 10s) {
        return term->wait_for([&] { return read_file(p) == content; }, timeout);
    }
    int activations() const {
        std::string log = read_file(copy_log);
        int n = 0;
        for (std::size_t at = 0; (at = log.find("activation", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    e2e::ScratchDir scratch;
    std::unique_ptr<UserTerminal> term;
    std::string session;
    pid_t host_pid = -1;
    fs::path copy_log;
    pid_t copy_pid = -1;
};

bool pid_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(SessionTest, ShellRunsInTheSameDirectoryAndExitPutsTheTerminalBack) {
    EXPECT_EQ(shell_output("pwd", "/"), fs::canonical(scratch.path()).string().substr(1));
    // The session's objects are the user's alone.
    struct stat st {};
    ASSERT_EQ(::lstat(session.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* name : {"control", "memory"}) {
        ASSERT_EQ(::lstat((session + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_FALSE(term->termios_as_at_start());  // raw while the session runs
    std::string shell_pid = shell_output("echo \"P=$$\"", "P=");
    term->type("exit\r");
    ASSERT_TRUE(term->wait_exit(10s)) << term->screen();
    EXPECT_EQ(term->status(), 0);
    EXPECT_TRUE(term->termios_as_at_start());
    EXPECT_FALSE(fs::exists(session));
    EXPECT_FALSE(pid_alive(std::stoi(shell_pid)));
    EXPECT_NE(term->log.rfind("\x1b[?25h"), std::string::npos);
    EXPECT_NE(term->log.rfind("\x1b[?2004l"), std::string::npos);
}

TEST_F(SessionTest, EveryByteValuePassesBothWaysUnchanged) {
    install_copy("quick");  // keys go through the hook chain too
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    fs::path out = start_recorder();
    term->type(all);
    EXPECT_TRUE(wait_file(out, all)) << e2e::hex(read_file(out));
    term->type("\x04");  // nothing: raw mode, the byte is data
    std::string paste;
    std::mt19937 random(7);
    while (paste.size() < 1 << 20) {
        char c = static_cast<char>(random());
        // ESC '1' (and ESC '!', Alt with Shift on the same key) would be Alt+1 and taken: that
        // case has its own test.
        if ((c == '1' || c == '!') && !paste.empty() && paste.back() == '\x1b') continue;
        paste += c;
    }
    term->type(paste);
    std::string want = all + "\x04" + paste;
    bool same = wait_file(out, want, 60s);
    std::string got = read_file(out);
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    EXPECT_TRUE(same) << got.size() << " of " << want.size() << ", first difference at " << at << ": "
                      << e2e::hex(want.substr(at, 16)) << " / " << e2e::hex(got.substr(at, 16)) << "\n"
                      << read_file(copy_log);
}

TEST_F(SessionTest, ProgramOutputReachesTheTerminalUnchanged) {
    term->type(driver() + " bytes\r");
    std::string want = "<<BYTES>>";
    for (int b = 0; b < 256; ++b) want += static_cast<char>(b);
    want += "<<END>>";
    EXPECT_TRUE(term->wait_for([&] { return term->log.find(want) != std::string::npos; })) << e2e::hex(term->log.substr(term->log.size() > 600 ? term->log.size() - 600 : 0));
}

}  // namespace
