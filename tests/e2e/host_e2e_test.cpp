// The session host end to end: a session started on a pty the test reads as the user's terminal,
// a shell in it, resident copies played by the session driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <utmp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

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
    // size: what the terminal reports (a serial line may report 0x0); it shows 80x25 whatever.
    UserTerminal(std::vector<std::string> args, const fs::path& dir, std::vector<std::string> env = {},
                 winsize size = {25, 80, 0, 0}) {
        // The pty is made before the fork, so the starting mode is read before the program (or the
        // host it starts) can have made it raw.
        int slave = -1;
        if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
        start_termios_ = termios_bytes(master_);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(master_);
            if (::login_tty(slave) != 0) ::_exit(125);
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
        ::close(slave);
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

    // Reads what has come, a bounded amount per call, so a program that writes for ever cannot
    // keep the test from looking.
    void pump() {
        char buf[65536];
        for (int reads = 0; reads < 16; ++reads) {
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
    // Bytes the terminal shows as from a program run after the session (the shell outside).
    void show(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
    int master() const { return master_; }
    VTermScreen* vterm_screen() const { return screen_; }
    pid_t pid() const { return pid_; }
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

// The session's directory, as the shell at the prompt in `term` tells it; "" if it did not.
std::string session_dir(UserTerminal& term) {
    term.type("echo \"S=$TAMBRES2_SESSION\"\r");
    EXPECT_TRUE(term.wait_text("S=/"));
    for (int y = 1; y <= 25; ++y)
        if (term.row(y).rfind("S=/", 0) == 0) return term.row(y).substr(2);
    return {};
}

// A session started in a scratch directory, with the shell's prompt up and the session's
// directory known.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        term = std::make_unique<UserTerminal>(std::vector<std::string>{driver(), "start"}, scratch.path(),
                                              std::vector<std::string>{}, terminal_size);
        ASSERT_TRUE(term->wait_text("PROMPT>")) << term->screen();
        session = shell_output("echo \"S=$TAMBRES2_SESSION\"", "S=");
        ASSERT_FALSE(session.empty()) << term->screen();
        host_pid = std::stoi(fs::path(session).filename().string().substr(1));
    }

    // Runs a command in the shell and gives the text after `mark` on the row where it appears.
    std::string shell_output(const std::string& command, const std::string& mark) {
        // Typed at an idle prompt, so the command's echo and its output come in order.
        term->wait_for([&] { return at_prompt(); });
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

    bool at_prompt() const {
        for (int y = 25; y >= 1; --y)
            if (!term->row(y).empty()) return term->row(y) == "PROMPT>";
        return false;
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
    // Alt+1 opens the hold copy's pop-up and q closes it: true once the activation has returned
    // and the terminal shows every cell, attributes and cursor as `before`.
    bool popup_puts_back(const std::string& before) {
        int n = activations();
        term->type("\x1b" "1");
        if (!term->wait_text("<<POPUP>>")) return false;
        term->type("q");
        return term->wait_for([&] { return activations() == n + 1 && term->cells() == before; }, 5s);
    }

    winsize terminal_size{25, 80, 0, 0};
    e2e::ScratchDir scratch;
    std::unique_ptr<UserTerminal> term;
    std::string session;
    pid_t host_pid = -1;
    fs::path copy_log;
    pid_t copy_pid = -1;
};

// Alive and not a zombie waiting for a parent that reaps late.
bool pid_alive(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST_F(SessionTest, ShellRunsInTheSameDirectoryAndExitPutsTheTerminalBack) {
    EXPECT_EQ(shell_output("pwd", "/"), fs::canonical(scratch.path()).string().substr(1));
    // The session's objects are the user's alone.
    struct stat st {};
    ASSERT_EQ(::lstat(session.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* name : {"control", "memory", "host"}) {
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

TEST_F(SessionTest, AltOneIsTakenInEachFormAndEveryOtherKeyPasses) {
    install_copy("quick");
    // Installed: one activation for the time table, with no key.
    EXPECT_NE(read_file(copy_log).find("activation key=0000 action=0 time_action=2 time_index=0"), std::string::npos)
        << read_file(copy_log);
    fs::path out = start_recorder();
    term->type("a");
    ASSERT_TRUE(wait_file(out, "a"));
    int n = activations();
    EXPECT_EQ(n, 1);
    for (std::string alt1 : {"\x1b" "1", "\x1b[27;3;49~", "\x1b[49;3u", "\x1b|1"}) {
        if (alt1 == "\x1b|1") {
            // Split across two reads.
            term->type("\x1b");
            std::this_thread::sleep_for(5ms);
            alt1 = "1";
        }
        term->type(alt1);
        ++n;
        ASSERT_TRUE(term->wait_for([&] { return activations() == n; })) << e2e::hex(alt1) << read_file(copy_log);
        EXPECT_NE(read_file(copy_log).rfind("activation key=7800 action=1 time_action=0"), std::string::npos);
    }
    term->type("b\xc2\xb1\xc3\xb1");  // ± ñ
    ASSERT_TRUE(wait_file(out, "ab\xc2\xb1\xc3\xb1")) << e2e::hex(read_file(out));
    term->type("\x1b");  // a lone ESC goes on by itself
    ASSERT_TRUE(wait_file(out, "ab\xc2\xb1\xc3\xb1\x1b", 2s)) << e2e::hex(read_file(out));
    EXPECT_EQ(activations(), n);
}

TEST_F(SessionTest, WindowSizeFollowsTheTerminal) {
    EXPECT_EQ(shell_output("echo \"Z=$(stty size)\"", "Z="), "25 80");
    winsize ws{30, 100, 0, 0};
    ASSERT_EQ(::ioctl(term->master(), TIOCSWINSZ, &ws), 0);
    EXPECT_TRUE(term->wait_for([&] { return shell_output("echo \"Y=$(stty size)\"", "Y=") == "30 100"; }));
}

// The program's output while a copy holds the terminal: none of it is lost or shown, and the
// keys typed then go to the copy.
TEST_F(SessionTest, AnActivationFreezesTheProgramWithoutLosingAByte) {
    install_copy("hold");
    term->type(driver() + " lines 0\r");
    ASSERT_TRUE(term->wait_for([&] { return term->log.find("L1000\r\n") != std::string::npos; }));
    term->type("\x1b" "1");
    const std::string popup = "\x1b[?25l\x1b[1;1H\x1b[44;37m<<POPUP>>";
    std::size_t from = 0;
    ASSERT_TRUE(term->wait_for([&] {
        if (term->log.find(popup, from) != std::string::npos) return true;
        from = term->log.size() > popup.size() ? term->log.size() - popup.size() : 0;
        return false;
    }, 20s));
    std::size_t frozen = term->log.size();
    term->type("zz");
    // Frozen: nothing of the program's reaches the terminal while the copy holds it.
    term->wait_for([&] { return term->log.size() != frozen; }, 300ms);
    EXPECT_EQ(term->log.size(), frozen) << "the program's output went on during the activation";
    term->type("q");

    // The stream as the terminal got it: up to the pop-up, then from where the program went on.
    const std::string& log = term->log;
    std::size_t start = log.find("L1\r\nL2\r\n");
    std::size_t popup_at = log.find(popup);
    // The program's stream ends where the host lends the terminal (the keyboard flags it pushes
    // for the copy, then the copy's own screen).
    std::size_t lent_at = log.find("\x1b[>0u", start);
    std::string before = log.substr(start, (lent_at != std::string::npos && lent_at > start ? lent_at : popup_at) - start);
    long complete = 0;
    for (char c : before) complete += c == '\n';
    std::string partial = before.substr(before.rfind('\n') + 1);
    std::string rest = ("L" + std::to_string(complete + 1) + "\r\n").substr(partial.size());
    const long lines = complete + 50000;
    const std::string last = "L" + std::to_string(lines) + "\r\n";
    ASSERT_TRUE(term->wait_for([&] { return term->log.find(last, popup_at) != std::string::npos; }, 60s));
    term->type("\x03");
    EXPECT_NE(read_file(copy_log).find("keys=7a7a"), std::string::npos) << read_file(copy_log);
    std::size_t resumed = log.find(rest + "L" + std::to_string(complete + 2) + "\r\n", popup_at);
    ASSERT_NE(resumed, std::string::npos) << "partial " << e2e::hex(partial) << " rest " << e2e::hex(rest);
    std::string stream = before + log.substr(resumed, log.find(last, popup_at) + last.size() - resumed);
    std::string want;
    for (long i = 1; i <= lines; ++i) want += "L" + std::to_string(i) + "\r\n";
    EXPECT_TRUE(stream == want) << stream.size() << " bytes of " << want.size();
    // The keys of the activation never reached the shell.
    ASSERT_TRUE(term->wait_text("PROMPT>"));
    EXPECT_EQ(shell_output("echo \"K=x\"", "K="), "x");
    EXPECT_EQ(term->screen().find("zz"), std::string::npos) << term->screen();
}

TEST_F(SessionTest, ACopyKilledDuringItsActivationGivesTheTerminalBack) {
    install_copy("hold");
    term->type("\x1b" "1");
    ASSERT_TRUE(term->wait_text("<<POPUP>>"));
    ASSERT_EQ(::kill(copy_pid, SIGKILL), 0);
    // Repainted from the model: the pop-up is gone, the shell runs on.
    ASSERT_TRUE(term->wait_for([&] { return term->screen().find("<<POPUP>>") == std::string::npos; })) << term->screen();
    EXPECT_EQ(shell_output("echo \"B=back\"", "B="), "back");
    // Nobody takes Alt+1 now: it reaches the program as the terminal sent it.
    fs::path out = start_recorder();
    term->type("\x1b" "1");
    EXPECT_TRUE(wait_file(out, "\x1b" "1")) << e2e::hex(read_file(out));
}

TEST_F(SessionTest, ACopyThatDiesIsNeverCalledAgain) {
    install_copy("quick");
    ASSERT_EQ(::kill(copy_pid, SIGKILL), 0);
    ASSERT_TRUE(term->wait_for([&] { return !pid_alive(copy_pid) || read_file(copy_log).find("eof") != std::string::npos; }));
    fs::path out = start_recorder();
    term->type("\x1b" "1" "x");
    EXPECT_TRUE(wait_file(out, "\x1b" "1x")) << e2e::hex(read_file(out));
    EXPECT_EQ(activations(), 1);
}

TEST_F(SessionTest, ReleasingACopyEndsItAndFreesItsKey) {
    install_copy("quick");
    std::string log = read_file(copy_log);
    std::string psp = log.substr(log.find("psp=") + 4);
    psp = psp.substr(0, psp.find(' '));
    EXPECT_EQ(shell_output(driver() + " release " + psp + " | sed 's/^/R=/'", "R="), "released 0");
    EXPECT_TRUE(term->wait_for([&] { return read_file(copy_log).find("end") != std::string::npos; })) << read_file(copy_log);
    EXPECT_EQ(shell_output(driver() + " release " + psp + " | sed 's/^/Q=/'", "Q="), "released 9") << term->screen();
}

// After an activation the screen is as it was, every cell with its attributes and the cursor,
// whatever the program had set up.
TEST_F(SessionTest, TheScreenComesBackExactlyAfterAnActivation) {
    install_copy("hold");
    term->type("clear\r");
    ASSERT_TRUE(term->wait_for([&] { return term->row(1) == "PROMPT>"; }));
    struct Case {
        const char* name;
        std::string command;  // leaves the program waiting, the screen drawn
        std::string shown;    // on the screen once it is drawn
        std::string leave;    // typed afterwards to get back to the prompt
    } cases[] = {
        {"colours and attributes",
         "printf '\\033[1;31mred bold\\033[0m \\033[7;44mreverse\\033[0m \\033[38;5;130mcol\\033[4mour\\033[0m\\n'; read x\r",
         "reverse", "\r"},
        {"wide characters", "printf 'wide \\346\\227\\245\\346\\234\\254 end\\n'; read x\r", "end", "\r"},
        {"scroll region with origin mode",
         "printf '\\033[2J\\033[5;15r\\033[?6h\\033[3;4HinREGION\\033[1;1H'; read x\r", "inREGION", "\r"},
        {"vim on the alternate screen", "vim -u NONE -c 'set nu' -c 'set ruler' " + (scratch.path() / "copy.log").string() + "\r",
         "activation", ":q\r"},
    };
    for (const Case& c : cases) {
        term->type(c.command);
        ASSERT_TRUE(term->wait_text(c.shown)) << c.name << "\n" << term->screen();
        // Settled: no byte from the program for a while.
        std::size_t seen = 0;
        int quiet = 0;
        term->wait_for([&] {
            quiet = term->log.size() == seen ? quiet + 1 : 0;
            seen = term->log.size();
            return quiet >= 5;
        });
        const std::string before_screen = term->screen(), before_cells = term->cells();
        ASSERT_TRUE(popup_puts_back(before_cells)) << c.name << "\n" << before_screen << "\n" << term->screen() << before_cells.substr(0, 200) << "\n" << term->cells().substr(0,200) << before_cells.substr(before_cells.size()-20) << " " << term->cells().substr(term->cells().size()-20);
        std::size_t mark = term->log.size();
        term->type(c.leave);
        ASSERT_TRUE(term->wait_for([&] { return term->log.find("PROMPT> ", mark) != std::string::npos; })) << c.name;
        term->type("printf '\\033[?6l\\033[r'; clear\r");
        ASSERT_TRUE(term->wait_for([&] { return term->row(1) == "PROMPT>"; })) << c.name << "\n" << term->screen();
    }
}

// A program's output that stops inside an escape sequence, with an activation before the rest:
// the rest finishes it on the terminal as in the model.
TEST_F(SessionTest, OutputThatStopsInsideASequenceIsFinishedAfterAnActivation) {
    install_copy("hold");
    struct Case {
        const char* name;
        const char* first;  // printf's text before the activation, and after it
        const char* rest;
        std::string shown;
    } cases[] = {
        {"a colour", "MARK1\\033[3", "1mRED\\033[0m", "MARK1RED"},
        {"a title", "MARK3\\033]2;ti", "tle\\007", "MARK3"},
    };
    for (const Case& c : cases) {
        // The key that lets the program go on is not echoed: the line stays the program's.
        term->type(std::string("clear; stty -echo; printf '") + c.first + "'; read x; printf '" + c.rest +
                   "\\n'; stty echo; read x\r");
        const std::string marker = std::string(c.shown).substr(0, 5);
        ASSERT_TRUE(term->wait_for([&] { return term->log.find(marker + "\x1b") != std::string::npos; })) << c.name;
        ASSERT_TRUE(popup_puts_back(term->cells())) << c.name << "\n" << term->screen();
        const std::size_t went_on = term->log.size();
        term->type("\r");
        ASSERT_TRUE(term->wait_for([&] { return term->log.find("\r\n", went_on) != std::string::npos; })) << c.name;
        EXPECT_EQ(term->row(1), c.shown) << c.name;
        if (std::string(c.name) == "a colour") {
            VTermScreenCell cell{};
            vterm_screen_get_cell(term->vterm_screen(), VTermPos{0, 5}, &cell);
            EXPECT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.fg) && cell.fg.indexed.idx == 1) << "red";
        }
        const std::size_t mark = term->log.size();
        term->type("\r");
        ASSERT_TRUE(term->wait_for([&] { return term->log.find("PROMPT> ", mark) != std::string::npos; })) << c.name;
    }
}

// A terminal that reports no size (0x0, as a serial line may): the shell's pty and the host's
// model of its screen take the same stand-in size, so an activation still puts back exactly
// what the terminal showed once the program has scrolled.
class UnsizedTerminalTest : public SessionTest {
protected:
    UnsizedTerminalTest() { terminal_size = winsize{0, 0, 0, 0}; }
};

TEST_F(UnsizedTerminalTest, TheScreenComesBackExactlyAfterAnActivation) {
    install_copy("hold");
    EXPECT_EQ(shell_output("echo \"Z=$(stty size)\"", "Z="), "25 80");
    term->type("clear; seq 1 40; read x\r");
    ASSERT_TRUE(term->wait_for([&] { return term->row(24) == "40"; })) << term->screen();
    EXPECT_TRUE(popup_puts_back(term->cells())) << term->screen();
    EXPECT_NE(read_file(copy_log).find("row1=17"), std::string::npos) << read_file(copy_log);
    term->type("\r");
}

// A session left by a host that died is cleared by the next start; a live one is not.
TEST(SessionStart, RemovesTheDirectoriesOfDeadHosts) {
    e2e::ScratchDir scratch;
    std::string user_dir;
    std::vector<std::string> stale;
    {
        UserTerminal first({driver(), "start"}, scratch.path());
        ASSERT_TRUE(first.wait_text("PROMPT>"));
        const std::string live = session_dir(first);
        ASSERT_FALSE(live.empty());
        user_dir = fs::path(live).parent_path();
        // A pid that no longer runs, and one that runs but holds no session.
        for (pid_t pid : {pid_t{4000000}, ::getpid()}) {
            std::string dir = user_dir + "/s" + std::to_string(pid);
            fs::create_directory(dir);
            fs::permissions(dir, fs::perms::owner_all);
            for (const char* name : {"host", "memory"}) std::ofstream(dir + "/" + name) << "";
            stale.push_back(dir);
        }
        UserTerminal second({driver(), "start"}, scratch.path());
        ASSERT_TRUE(second.wait_text("PROMPT>"));
        for (const std::string& dir : stale) EXPECT_FALSE(fs::exists(dir)) << dir;
        EXPECT_TRUE(fs::exists(live));
    }
}

// A hook on the keyboard alone takes Alt+1 and keeps it as its event, since no timer entry ever
// calls it; typing goes on, and the next Alt+1 (its event still pending) reaches the program.
TEST_F(SessionTest, AKeyTakenByAHookThatIsNeverCalledDoesNotStopTheInput) {
    copy_log = scratch.path() / "copy.log";
    term->type(driver() + " copy " + copy_log.string() + " keyboard\r");
    ASSERT_TRUE(term->wait_for([&] { return read_file(copy_log).find("installed") != std::string::npos; }));
    fs::path out = start_recorder();
    term->type("\x1b" "1");
    term->type("x");
    ASSERT_TRUE(wait_file(out, "x")) << e2e::hex(read_file(out));
    term->type("\x1b" "1");
    EXPECT_TRUE(wait_file(out, "x\x1b" "1")) << e2e::hex(read_file(out));
    EXPECT_EQ(activations(), 0);
}

// SIGTERM and SIGHUP to the process the user started go on to the host, which ends in order.
TEST_F(SessionTest, SignalsToTheInstallingRunEndTheSessionInOrder) {
    ASSERT_EQ(::kill(term->pid(), SIGHUP), 0);
    ASSERT_TRUE(term->wait_exit(10s)) << term->screen();
    EXPECT_EQ(term->status(), 0);
    EXPECT_TRUE(term->termios_as_at_start());
    EXPECT_FALSE(pid_alive(host_pid));
    EXPECT_FALSE(fs::exists(session));
}

// The process that stood guard is killed: the host, left alone, ends the session in order.
TEST_F(SessionTest, TheHostEndsInOrderWhenItsGuardianIsKilled) {
    std::string shell_pid = shell_output("echo \"P=$$\"", "P=");
    ASSERT_EQ(::kill(term->pid(), SIGKILL), 0);
    ASSERT_TRUE(term->wait_exit(10s));
    EXPECT_TRUE(term->wait_for([&] { return !pid_alive(host_pid) && !fs::exists(session); }));
    EXPECT_TRUE(term->termios_as_at_start());
    EXPECT_TRUE(term->wait_for([&] { return !pid_alive(std::stoi(shell_pid)); }));
}

// The tambres2 process in dir other than the ones given: its resident copy.
pid_t resident_copy(const fs::path& dir, std::vector<pid_t> not_these) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0 || std::find(not_these.begin(), not_these.end(), pid) != not_these.end()) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "cwd", ec) != fs::canonical(dir)) continue;
        if (read_file(entry.path() / "cmdline").find("tambres2") != std::string::npos && pid_alive(pid)) return pid;
    }
    return -1;
}

// A resident copy that dies is taken out of the vectors it heads, so the next installation does
// not find it and installs afresh; that copy is then removed as usual.
TEST(ResidentProgram, AKilledCopyIsTakenOutAndTheNextInstallationSucceeds) {
    e2e::ScratchDir scratch;
    scratch.write("setup.dat", e2e::setup_file(9600, {"Hej"}, "", 0));
    const std::string tambres2 = e2e::bin_dir() + "/tambres2";
    UserTerminal term({tambres2}, scratch.path());
    ASSERT_TRUE(term.wait_text("Programmet installerat minnesresident")) << term.screen();
    ASSERT_TRUE(term.wait_text("PROMPT>"));
    const std::string session = session_dir(term);
    ASSERT_FALSE(session.empty());
    pid_t host = std::stoi(fs::path(session).filename().string().substr(1));
    pid_t copy = -1;
    ASSERT_TRUE(term.wait_for([&] { return (copy = resident_copy(scratch.path(), {term.pid(), host})) > 0; }));
    ASSERT_EQ(::kill(copy, SIGKILL), 0);
    ASSERT_TRUE(term.wait_for([&] { return !pid_alive(copy); }));
    term.type("clear; " + tambres2 + "\r");
    ASSERT_TRUE(term.wait_for([&] { return term.row(1).empty() || term.row(1).rfind("PROMPT>", 0) == 0; }));
    EXPECT_TRUE(term.wait_text("Programmet installerat minnesresident")) << term.screen();
    EXPECT_EQ(term.screen().find("redan"), std::string::npos) << term.screen();
    term.type(tambres2 + " -r\r");
    EXPECT_TRUE(term.wait_text("Programmet avinstallerat")) << term.screen();
}

// What a session directory holds besides the lock its starts share: the sessions left in it.
std::vector<std::string> sessions_in(const fs::path& user_dir) {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(user_dir, ec))
        if (entry.path().filename() != "lock") left.push_back(entry.path().filename());
    return left;
}

// tambres2 started from a plain terminal whose session host cannot have every descriptor it needs
// (`ulimit -n`): the run says why and ends with the installation's code, the terminal as it was,
// and no process and no session directory stays.
class ShortOfDescriptorsTest : public ::testing::TestWithParam<int> {};

TEST_P(ShortOfDescriptorsTest, TheSessionSaysWhyAndLeavesNothing) {
    e2e::ScratchDir scratch;
    scratch.write("setup.dat", e2e::setup_file(9600, {"Hej"}, "", 0));
    const fs::path runtime = scratch.path() / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string command = "ulimit -n " + std::to_string(GetParam()) + " && exec " + e2e::bin_dir() + "/tambres2";
    UserTerminal term({"/bin/sh", "-c", command}, scratch.path(), {"XDG_RUNTIME_DIR=" + runtime.string()});
    ASSERT_TRUE(term.wait_exit(15s)) << term.screen();
    EXPECT_EQ(term.status(), 8) << term.screen();
    EXPECT_NE(term.log.find("Too many open files"), std::string::npos) << term.screen();
    EXPECT_NE(term.screen().find("Fel IVINSTALL"), std::string::npos) << term.screen();
    EXPECT_TRUE(term.termios_as_at_start());
    EXPECT_TRUE(term.wait_for([&] { return resident_copy(scratch.path(), {}) < 0; }));
    EXPECT_EQ(sessions_in(runtime / "tambres2"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Limits, ShortOfDescriptorsTest, ::testing::Values(12, 13));

// A session whose descriptors run out refuses the callers it has no room for (their connections
// close) and goes on relaying, instead of leaving them waiting while it wakes for them again and
// again.
TEST(SessionShortOfDescriptors, RefusesCallersItHasNoRoomForAndGoesOn) {
    e2e::ScratchDir scratch;
    UserTerminal term({"/bin/sh", "-c", "ulimit -n 24 && exec " + driver() + " start"}, scratch.path());
    ASSERT_TRUE(term.wait_text("PROMPT>")) << term.screen();
    const std::string session = session_dir(term);
    ASSERT_FALSE(session.empty());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = session + "/control";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::vector<int> callers;
    for (int i = 0; i < 16; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        callers.push_back(fd);
    }
    auto refused = [&] {
        int n = 0;
        for (int fd : callers) {
            char byte;
            if (::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0) ++n;
        }
        return n;
    };
    EXPECT_TRUE(term.wait_for([&] { return refused() > 0; })) << refused();
    term.type("echo \"A=$((40+2))\"\r");
    EXPECT_TRUE(term.wait_text("A=42")) << term.screen();
    // The session ends with room again: once the shell has answered after the callers went, the
    // host has seen them go (a full table at its end would only test the sanitizers, which need
    // a descriptor of their own to look at memory).
    for (int fd : callers) ::close(fd);
    term.type("echo \"B=$((40+3))\"\r");
    EXPECT_TRUE(term.wait_text("B=43")) << term.screen();
}

// The same on a runtime file system too small for the session's memory: the run names the full
// disk and leaves nothing.
class FullRuntimeTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FullRuntimeTest, TheSessionSaysTheDiskIsFullAndLeavesNothing) {
    e2e::ScratchDir scratch;
    scratch.write("setup.dat", e2e::setup_file(9600, {"Hej"}, "", 0));
    const fs::path runtime = scratch.path() / "runtime";
    fs::create_directory(runtime);
    std::string why;
    if (!e2e::private_tmpfs(runtime, std::string("mode=0700,size=") + GetParam(), &why)) GTEST_SKIP() << why;
    UserTerminal term({e2e::bin_dir() + "/tambres2"}, scratch.path(), {"XDG_RUNTIME_DIR=" + runtime.string()});
    ASSERT_TRUE(term.wait_exit(15s)) << term.screen();
    EXPECT_EQ(term.status(), 8) << term.screen();
    EXPECT_NE(term.log.find("the disk is full"), std::string::npos) << term.screen();
    EXPECT_TRUE(term.termios_as_at_start());
    EXPECT_TRUE(term.wait_for([&] { return resident_copy(scratch.path(), {}) < 0; }));
    EXPECT_EQ(sessions_in(runtime / "tambres2"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sizes, FullRuntimeTest, ::testing::Values("8k", "64k"));

// Without XDG_RUNTIME_DIR the sessions' usual place is /tmp/tambres2-<uid>. What someone else
// put there first is left alone: the session makes a directory of its own beside it, its runs
// find it through their environment, and it goes with the session.
class PlantedTmpDirTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PlantedTmpDirTest, DoesNotStopTheUsersSessions) {
    std::string why;
    if (!e2e::private_tmpfs("/tmp", "mode=1777", &why)) GTEST_SKIP() << why;
    ::unsetenv("XDG_RUNTIME_DIR");
    const std::string shared = "/tmp/tambres2-" + std::to_string(::getuid());
    const std::string plant = GetParam();
    fs::create_directory("/tmp/elsewhere");
    if (plant == "symlink") {
        fs::create_directory_symlink("/tmp/elsewhere", shared);
    } else {
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms::all);
    }
    e2e::ScratchDir scratch;
    scratch.write("setup.dat", e2e::setup_file(9600, {"Hej"}, "", 0));
    const std::string tambres2 = e2e::bin_dir() + "/tambres2";
    {
        UserTerminal term({tambres2}, scratch.path());
        ASSERT_TRUE(term.wait_text("Programmet installerat minnesresident")) << term.screen();
        ASSERT_TRUE(term.wait_text("PROMPT>")) << term.screen();
        const std::string session = session_dir(term);
        EXPECT_EQ(session.rfind(shared + ".", 0), 0u) << session;
        term.type(tambres2 + " -r\r");
        EXPECT_TRUE(term.wait_text("Programmet avinstallerat")) << term.screen();
        term.type("exit\r");
        ASSERT_TRUE(term.wait_exit(10s)) << term.screen();
        EXPECT_FALSE(fs::exists(session));
    }
    EXPECT_EQ(fs::is_symlink(shared), plant == "symlink");
    EXPECT_TRUE(fs::is_directory(shared));
    EXPECT_TRUE(fs::is_empty("/tmp/elsewhere"));
    for (const auto& entry : fs::directory_iterator("/tmp"))
        EXPECT_NE(entry.path().string().rfind(shared + ".", 0), 0u) << entry.path() << " stayed";
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedTmpDirTest, ::testing::Values("symlink", "open_directory"));

class SessionEndTest : public SessionTest, public ::testing::WithParamInterface<int> {};

// What a terminal with the extended keyboard protocol holds after these bytes: the depth of its
// stack of keyboard flags on the main screen and on the alternate one.
std::array<int, 2> keyboard_stacks(const std::string& bytes) {
    std::array<int, 2> depth{0, 0};
    int screen = 0;
    for (std::size_t at = bytes.find("\x1b["); at != std::string::npos; at = bytes.find("\x1b[", at + 1)) {
        std::size_t i = at + 2;
        char leader = i < bytes.size() && std::strchr("<=>?", bytes[i]) ? bytes[i++] : 0;
        std::size_t digits = i;
        while (i < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[i])) || bytes[i] == ';')) ++i;
        if (i >= bytes.size()) break;
        int n = i > digits ? std::atoi(bytes.c_str() + digits) : 0;
        char f = bytes[i];
        if (leader == '?' && (n == 1049 || n == 1047 || n == 47) && (f == 'h' || f == 'l')) screen = f == 'h';
        if (f != 'u') continue;
        if (leader == '>') ++depth[screen];
        if (leader == '<') depth[screen] = std::max(0, depth[screen] - std::max(n, 1));
    }
    return depth;
}

// Whatever ends the host, the terminal is given back: main screen, cursor shown, no mouse, the
// saved termios, and what is written next overwrites in plain ASCII; the session's objects are
// gone and the shell has had its hang-up.
TEST_P(SessionEndTest, TheTerminalIsPutBack) {
    std::string shell_pid = shell_output("echo \"P=$$\"", "P=");
    // Insert mode and line drawing in both character sets, the second one shifted in; reverse
    // screen, and keyboard flags pushed on both screens.
    term->type("printf '\\033[?5h\\033[>1u\\033[?1049h\\033[>1u\\033[>9u\\033[?25l\\033[?1000h\\033[?1h\\033[5 q"
               "\\033[4h\\033(0\\033)0\\016ON''SCREEN'\r");
    ASSERT_TRUE(term->wait_text("ONSCREEN"));
    std::size_t mark = term->log.size();
    ASSERT_EQ(::kill(host_pid, GetParam()), 0);
    ASSERT_TRUE(term->wait_exit(10s)) << term->screen();
    EXPECT_EQ(term->status(), 0);
    EXPECT_TRUE(term->termios_as_at_start());
    std::string tail = term->log.substr(mark);
    for (const char* off : {"\x1b[?1049l", "\x1b[?25h", "\x1b[?1000l", "\x1b[?1l"})
        EXPECT_NE(tail.find(off), std::string::npos) << e2e::hex(off) << " in " << e2e::hex(tail);
    const std::size_t reverse_off = term->log.rfind("\x1b[?5l");
    EXPECT_TRUE(reverse_off != std::string::npos && reverse_off > term->log.rfind("\x1b[?5h")) << e2e::hex(tail);
    EXPECT_EQ(keyboard_stacks(term->log), (std::array<int, 2>{0, 0})) << e2e::hex(tail);
    // A host that ends in order knows the program's cursor style and gives the terminal's own.
    if (GetParam() != SIGKILL) {
        EXPECT_NE(tail.find("\x1b[0 q"), std::string::npos) << e2e::hex(tail);
    }
    term->show("\x1b[25;1H\x1b[2Kab\rc");
    EXPECT_EQ(term->row(25), "cb") << e2e::hex(tail);
    EXPECT_FALSE(fs::exists(session));
    EXPECT_TRUE(term->wait_for([&] { return !pid_alive(std::stoi(shell_pid)); }));
}

INSTANTIATE_TEST_SUITE_P(Signals, SessionEndTest, ::testing::Values(SIGTERM, SIGHUP, SIGKILL));

TEST_F(SessionTest, SigtermDuringAnActivationEndsTheCopysCallFirst) {
    install_copy("hold");
    term->type("\x1b" "1");
    ASSERT_TRUE(term->wait_text("<<POPUP>>"));
    ASSERT_EQ(::kill(host_pid, SIGTERM), 0);
    ASSERT_TRUE(term->wait_exit(10s));
    EXPECT_TRUE(term->termios_as_at_start());
    EXPECT_NE(read_file(copy_log).find("keys=\ndone"), std::string::npos) << read_file(copy_log);
    EXPECT_FALSE(fs::exists(session));
}

class FailedInstallationTest : public ::testing::TestWithParam<const char*> {};

// The installing run started the session, and then its new host fails the allocation (killed
// before it answers, or with no segment left): the run ends that session before it says so (the
// terminal back as it was, the session's objects gone), and exits with the toolkit's code.
TEST_P(FailedInstallationTest, EndsTheSessionItStarted) {
    e2e::ScratchDir scratch;
    UserTerminal term({driver(), "install", GetParam()}, scratch.path());
    ASSERT_TRUE(term.wait_exit(15s)) << term.screen();
    EXPECT_EQ(term.status(), 8) << term.screen();
    EXPECT_TRUE(term.termios_as_at_start());
    std::string session;
    for (int y = 1; y <= 25; ++y)
        if (std::size_t at = term.row(y).find("ivinstal 8 session="); at != std::string::npos)
            session = term.row(y).substr(at + 19);
    ASSERT_FALSE(session.empty()) << term.screen();
    pid_t host = std::stoi(fs::path(session).filename().string().substr(1));
    EXPECT_TRUE(term.wait_for([&] { return !pid_alive(host); }));
    EXPECT_FALSE(fs::exists(session));
    // The cursor shown and the mouse off again after the host's clearing of the screen (where it
    // lived to clear it), and only then the reason and the code, on the terminal given back.
    std::size_t message = term.log.find("tambres2: ");
    ASSERT_NE(message, std::string::npos) << term.screen();
    EXPECT_LT(message, term.log.find("ivinstal 8"));
    std::size_t cleared = term.log.rfind("\x1b[2J", message);
    std::string before = term.log.substr(cleared == std::string::npos ? 0 : cleared, message);
    for (const char* off : {"\x1b[?25h", "\x1b[?1000l"})
        EXPECT_NE(before.find(off), std::string::npos) << e2e::hex(off) << " in " << e2e::hex(term.log);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedInstallationTest, ::testing::Values("dies", "refuses"));

TEST_F(SessionTest, AnotherUserFindsNothing) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    install_copy("quick");
    // The other user may not be able to enter the build tree (a private checkout): it runs a copy
    // of the driver from a directory anyone can read.
    e2e::ScratchDir open_dir;
    const fs::path other_driver = open_dir.path() / "session_driver";
    fs::copy_file(driver(), other_driver);
    fs::permissions(open_dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(other_driver, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::setenv("TAMBRES2_SESSION", session.c_str(), 1);
        int opened = ::open((session + "/memory").c_str(), O_RDWR);
        ::execl(other_driver.c_str(), other_driver.c_str(), "release", "1", static_cast<char*>(nullptr));
        ::_exit(opened >= 0 ? 4 : 5);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;  // "no session"
    EXPECT_TRUE(pid_alive(copy_pid));
    term->type("\x1b" "1");
    EXPECT_TRUE(term->wait_for([&] { return activations() == 2; }));
}

}  // namespace
