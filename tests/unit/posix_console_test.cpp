// The console on a pty: what it draws, as a terminal emulator sees it, its keys, and the raw-mode guard.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>

#include "cp437.h"
#include "posix_console.h"

namespace {

struct Pty {
    explicit Pty(int columns = 80, int rows = 25) {
        winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
        if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) std::abort();
    }
    ~Pty() {
        close(master);
        close(slave);
    }
    // What the console wrote, up to a quiet spell.
    std::string output(int quiet_ms = 30) {
        std::string out;
        char buffer[4096];
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, quiet_ms) > 0) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    void type(const std::string& bytes) { ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void resize(int columns, int rows) {
        winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
        ioctl(master, TIOCSWINSZ, &size);
    }
    termios mode() const {
        termios t{};
        tcgetattr(slave, &t);
        return t;
    }
    int master = -1;
    int slave = -1;
};

// The user's terminal, as the bytes draw it.
struct Terminal {
    Terminal(int columns, int rows) : vt(vterm_new(rows, columns)) {
        vterm_set_utf8(vt, 1);
        screen = vterm_obtain_screen(vt);
        vterm_screen_reset(screen, 1);
    }
    ~Terminal() { vterm_free(vt); }
    void feed(const std::string& bytes) { vterm_input_write(vt, bytes.data(), bytes.size()); }
    void resize(int columns, int rows) { vterm_set_size(vt, rows, columns); }
    VTermScreenCell cell(int x, int y) const {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen, VTermPos{y - 1, x - 1}, &c);
        return c;
    }
    char32_t glyph(int x, int y) const {
        char32_t c = cell(x, y).chars[0];
        return c ? c : U' ';
    }
    // Cursor as column, row from 1.
    std::pair<int, int> cursor() const {
        VTermPos pos{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        return {pos.col + 1, pos.row + 1};
    }
    VTerm* vt;
    VTermScreen* screen;
};

// Every cell of the model that the terminal has room for shows its glyph there, and the cursor
// stands where the model's is.
void expect_terminal_shows(const ScreenModel& model, const Terminal& term, int columns, int rows) {
    for (int y = 1; y <= std::min(rows, ScreenModel::rows); ++y)
        for (int x = 1; x <= std::min(columns, ScreenModel::columns); ++x)
            ASSERT_EQ(term.glyph(x, y), cp437::to_unicode(model.cell(x, y).ch)) << "column " << x << " row " << y;
    auto [cx, cy] = term.cursor();
    EXPECT_EQ(cx, std::min(model.wherex(), columns));
    EXPECT_EQ(cy, std::min(model.wherey(), rows));
}

void put(PosixConsole& c, const std::string& cp437_text) {
    for (unsigned char ch : cp437_text) c.put_glyph(ch);
}

void print(PosixConsole& c, const std::string& cp437_text) { c.print(cp437_text.data(), cp437_text.size()); }

// A spread of what the logic does: the stream with line feeds, glyphs that are control bytes,
// cells with attributes, a scroll at the bottom (everything then stands one row higher).
void draw_a_bit_of_everything(PosixConsole& c) {
    print(c, "TAMBURO2  Version 2.0\nESC f\x94r att avbryta ...");
    c.gotoxy(1, 5);
    put(c, "Tamburo v\x84ntar..\x01\x1b\x07\r\n\x0c");
    const std::uint8_t boxed[] = {0xC9, 0x1E, 0xCD, 0x1E, 0xBB, 0x1E, 'x', 0x70};
    c.puttext(70, 10, 73, 10, boxed);
    c.gotoxy(1, 20);
    print(c, "\nERROR !\n-------\nFel p\x86 internt tangentbord\n");
    c.gotoxy(78, 25);
    put(c, "end");  // the third glyph wraps and scrolls the screen
}

bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

TEST(PosixConsole, TheTerminalShowsWhatTheModelHolds) {
    Pty pty;
    Terminal term(80, 25);
    {
        PosixConsole c(pty.slave, pty.slave);
        draw_a_bit_of_everything(c);
        term.feed(pty.output());
        expect_terminal_shows(c.screen(), term, 80, 25);
        EXPECT_EQ(term.glyph(10, 4), U'\u00E4') << "\"v\\x84ntar\" shows its a-umlaut";
        EXPECT_EQ(term.glyph(17, 4), U'\u263A');
        EXPECT_EQ(term.glyph(18, 4), U'\u2190') << "ESC as a glyph is an arrow, not a control";
        // Attributes: 0x1E is yellow on blue, 0x70 black on grey.
        VTermScreenCell boxed = term.cell(70, 9);
        ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&boxed.fg));
        EXPECT_EQ(boxed.fg.indexed.idx, 11);
        EXPECT_EQ(boxed.bg.indexed.idx, 4);
        VTermScreenCell reversed = term.cell(73, 9);
        EXPECT_EQ(reversed.fg.indexed.idx, 0);
        EXPECT_EQ(reversed.bg.indexed.idx, 7);
        VTermScreenCell plain = term.cell(1, 1);
        EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&plain.fg)) << "the ordinary attribute keeps the terminal's colours";
    }
}

TEST(PosixConsole, TheBytesAreFewAndExactAndARunOfCellsCostsOneCursorMove) {
    Pty pty;
    PosixConsole c(pty.slave, pty.slave);
    EXPECT_EQ(pty.output(), "\x1b[0m\x1b[H\x1b[2J") << "the start clears and homes; no alternate screen";
    c.gotoxy(5, 3);
    EXPECT_EQ(pty.output(), "\x1b[3;5H");
    put(c, "ab\x84");
    EXPECT_EQ(pty.output(), "ab\xC3\xA4");
    c.gotoxy(8, 3);
    EXPECT_EQ(pty.output(), "") << "the cursor is already there";
    c.print("\a", 1);
    EXPECT_EQ(pty.output(), "\a");
    const std::uint8_t red[] = {'!', 0x4F};
    c.puttext(1, 1, 1, 1, red);
    EXPECT_EQ(pty.output(), "\x1b[1;1H\x1b[0;97;41m!\x1b[3;8H");
}

TEST(PosixConsole, ASmallerTerminalShowsTheTopLeftAndARedrawFollowsAResize) {
    Pty pty(40, 10);
    Terminal term(40, 10);
    PosixConsole c(pty.slave, pty.slave);
    draw_a_bit_of_everything(c);
    c.gotoxy(60, 20);
    put(c, "outside");
    std::string drawn = pty.output();
    term.feed(drawn);
    expect_terminal_shows(c.screen(), term, 40, 10);
    EXPECT_EQ(drawn.find("outside"), std::string::npos);
    EXPECT_EQ(drawn.find("\x1b[11;"), std::string::npos) << "no cursor move below the terminal's last row";

    pty.resize(80, 25);
    term.resize(80, 25);
    raise(SIGWINCH);  // the pty's signal goes to its own foreground group, which is not this process
    c.kbhit();
    term.feed(pty.output());
    expect_terminal_shows(c.screen(), term, 80, 25);
}

TEST(PosixConsole, KeysArriveAsDosGetchGivesThem) {
    Pty pty;
    PosixConsole c(pty.slave, pty.slave);
    EXPECT_FALSE(c.kbhit());
    pty.type("a\x1bOP\xC3\xA4\x7f\x1b[1;5D\r");
    pty.output();
    ASSERT_TRUE(c.kbhit());
    const int expected[] = {'a', 0, 59, 0x84, 8, 0, 75, 13};
    for (int k : expected) EXPECT_EQ(c.getch(), k);
    EXPECT_FALSE(c.kbhit());

    // A lone ESC needs the wait to pass; the key then comes without any further byte.
    pty.type("\x1b");
    pty.output(5);
    EXPECT_FALSE(c.kbhit());
    EXPECT_EQ(c.getch(), 27) << "getch waits for the lone ESC to settle";

    pty.type("\x1b" "1");
    pty.output(5);
    Key key;
    ASSERT_TRUE(c.kbhit());
    ASSERT_TRUE(c.take_key(key));
    EXPECT_EQ(key.bios_word(), 0x7800) << "Alt+1";
}

// Keys that come in one read are shown to kbhit one per pass of the loop, so the keyboard test
// made while one key's output is sent does not swallow the rest of a burst (a paste, say).
TEST(PosixConsole, KeysOfOneBurstAreOfferedOnePerPass) {
    Pty pty;
    PosixConsole c(pty.slave, pty.slave);
    pty.type("abc");
    ::poll(nullptr, 0, 5);
    ASSERT_TRUE(c.kbhit());
    EXPECT_EQ(c.getch(), 'a');
    EXPECT_FALSE(c.kbhit()) << "b came with a: not pressed while a was handled";
    event_pump().next_pass();
    ASSERT_TRUE(c.kbhit());
    EXPECT_EQ(c.getch(), 'b');
    EXPECT_FALSE(c.kbhit());
    // A key typed now arrives in a read of its own: it is pressed meanwhile, and what waits
    // shows at once.
    pty.type("d");
    ::poll(nullptr, 0, 5);
    ASSERT_TRUE(c.kbhit());
    EXPECT_EQ(c.getch(), 'c');
    EXPECT_FALSE(c.kbhit());
    event_pump().next_pass();
    ASSERT_TRUE(c.kbhit());
    EXPECT_EQ(c.getch(), 'd');
    EXPECT_FALSE(c.kbhit());
}

TEST(PosixConsole, ASignalToEndComesAsEscAndAgainWhileTheProgramRunsOn) {
    Pty pty;
    PosixConsole c(pty.slave, pty.slave);
    pty.type("x");
    pty.output(5);
    raise(SIGINT);
    EXPECT_GT(end_requests(), 0);
    ASSERT_TRUE(c.kbhit());
    EXPECT_EQ(c.getch(), 27) << "the request to end comes before keys already typed";
    EXPECT_EQ(c.getch(), 'x');
    EXPECT_FALSE(c.kbhit()) << "one ESC at a time, or the drain at the end would be cut short";
    raise(SIGTERM);
    ASSERT_TRUE(c.kbhit());
    EXPECT_EQ(c.getch(), 27);
    EXPECT_FALSE(c.kbhit());
    // That ESC may have been read by a send to the door unit; the program is still here, so
    // another comes. getch waits for it.
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(c.getch(), 27);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(PosixConsole::end_repeat_ms - 50));
}

TEST(PosixConsole, AHungUpTerminalGivesEscAndNeverBlocks) {
    Pty pty;
    PosixConsole c(pty.slave, pty.slave);
    close(pty.master);
    pty.master = -1;
    ASSERT_TRUE(c.kbhit());
    EXPECT_EQ(c.getch(), 27);
    EXPECT_FALSE(c.kbhit());
    EXPECT_EQ(c.getch(), 27) << "a blocking read on a vanished keyboard must not hang";
    c.gotoxy(1, 2);
    put(c, "still drawing into nothing");
}

TEST(PosixConsole, RawModeWhileRunningTheSavedModeForACommandAndAtTheEnd) {
    Pty pty;
    termios before = pty.mode();
    Terminal term(80, 25);
    {
        PosixConsole c(pty.slave, pty.slave);
        termios raw = pty.mode();
        EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO));
        EXPECT_FALSE(raw.c_oflag & OPOST);
        EXPECT_TRUE(raw.c_lflag & ISIG) << "Ctrl+C takes the SIGINT road";

        std::string check = std::string("stty -a -F ") + ttyname(pty.slave) + " | grep -q ' icanon'";
        EXPECT_EQ(c.run_command(check.c_str()), 0) << "the command sees the terminal's normal mode";
        EXPECT_EQ(c.run_command("exit 3"), 3);
        EXPECT_FALSE(pty.mode().c_lflag & ICANON) << "raw again after the command";

        c.gotoxy(1, 3);
        put(c, "Programmet avbrutet med ESC");
        c.gotoxy(5, 1);
    }
    EXPECT_TRUE(same_mode(pty.mode(), before));
    term.feed(pty.output());
    EXPECT_EQ(term.cursor(), std::make_pair(1, 4)) << "the shell prompt comes below the last used row";
    EXPECT_EQ(term.glyph(1, 3), U'P') << "what was written stays";
}

TEST(PosixConsole, EveryWayOutGivesTheTerminalBack) {
    struct Case {
        const char* way;
        void (*end)();
        bool by_signal;
        int code;
    };
    const Case cases[] = {
        {"exit(1)", [] { std::exit(1); }, false, 1},
        {"abort", [] { std::abort(); }, true, SIGABRT},
        {"segmentation fault", [] { raise(SIGSEGV); }, true, SIGSEGV},
        {"three SIGTERMs", [] { for (int i = 0; i < 3; ++i) raise(SIGTERM); std::_Exit(99); }, true, SIGTERM},
    };
    for (const auto& way : cases) {
        Pty pty;
        termios before = pty.mode();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto* c = new PosixConsole(pty.slave, pty.slave);  // never destroyed: only the guard's roads run
            c->gotoxy(1, 2);
            put(*c, "bye");
            way.end();
            std::_Exit(98);
        }
        int status = 0;
        std::string drawn;
        while (waitpid(child, &status, WNOHANG) == 0) drawn += pty.output(10);
        drawn += pty.output(10);
        if (way.by_signal) {
            ASSERT_TRUE(WIFSIGNALED(status)) << way.way;
            EXPECT_EQ(WTERMSIG(status), way.code) << way.way;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << way.way;
            EXPECT_EQ(WEXITSTATUS(status), way.code) << way.way;
            EXPECT_TRUE(drawn.ends_with("\r\n")) << "exit() leaves the cursor below the text";
        }
        EXPECT_TRUE(same_mode(pty.mode(), before)) << way.way;
    }
}
