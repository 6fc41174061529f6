// The console on a pty: what it draws, as a terminal emulator sees it, its keys, and the raw-mode guard.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pc/cp437.h"
#include "platform/posix_console.h"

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

// Every cell of the model that the terminal has room for (above a notice's `notice_rows`) shows
// its glyph there, and the cursor stands where the model's is.
void expect_terminal_shows(const ScreenModel& model, const Terminal& term, int columns, int rows,
                           int notice_rows = 0) {
    for (int y = 1; y <= std::min(rows - notice_rows, ScreenModel::rows); ++y)
        for (int x = 1; x <= std::min(columns, ScreenModel::columns); ++x)
            ASSERT_EQ(term.glyph(x, y), cp437::to_unicode(model.cell(x, y).ch)) << "column " << x << " row " << y;
    auto [cx, cy] = term.cursor();
    EXPECT_EQ(cx, std::min(model.wherex(), columns));
    EXPECT_EQ(cy, std::min(model.wherey(), rows));
}

// What the console has drawn, once the program's pass has ended (it writes a pass at a time).
std::string shown(Pty& pty) {
    event_pump().next_pass();
    return pty.output();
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
        term.feed(shown(pty));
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
    EXPECT_EQ(shown(pty), "\x1b[0m\x1b[H\x1b[2J") << "the start clears and homes; no alternate screen";
    c.gotoxy(5, 3);
    EXPECT_EQ(shown(pty), "\x1b[3;5H");
    put(c, "ab\x84");
    EXPECT_EQ(shown(pty), "ab\xC3\xA4");
    c.gotoxy(8, 3);
    EXPECT_EQ(shown(pty), "") << "the cursor is already there";
    c.print("\a", 1);
    EXPECT_EQ(shown(pty), "\a");
    const std::uint8_t red[] = {'!', 0x4F};
    c.puttext(1, 1, 1, 1, red);
    EXPECT_EQ(shown(pty), "\x1b[1;1H\x1b[0;97;41m!\x1b[3;8H");
}

// The title goes out with the pass, the one before is pushed once and popped at the end, on an own
// and on a lent terminal alike, and no byte of the text acts as a control.
TEST(PosixConsole, TheTitleIsSetAsGlyphsAndTheOneBeforeComesBackAtTheEnd) {
    for (auto terminal : {PosixConsole::Terminal::own, PosixConsole::Terminal::lent}) {
        SCOPED_TRACE(terminal == PosixConsole::Terminal::own ? "own" : "lent");
        Pty pty;
        PosixConsole c(pty.slave, pty.slave, terminal);
        shown(pty);
        c.set_title("COM1 /dev/x\x1b]2;y\a \x84");
        c.set_title("COM2");
        EXPECT_EQ(shown(pty), "\x1b[22;0t\x1b]2;COM1 /dev/x\xE2\x86\x90]2;y\xE2\x80\xA2 \xC3\xA4\a\x1b]2;COM2\a");
        c.finish();
        const std::string end = pty.output();
        EXPECT_NE(end.find("\x1b[23;0t"), std::string::npos) << end;
        EXPECT_EQ(end.find("\x1b[22;0t"), std::string::npos) << end;
    }
}

// Each write() of the console is one packet on a SEQPACKET socket, so the writes can be counted.
TEST(PosixConsole, WhatAPassDrawsGoesOutInOneWrite) {
    Pty keyboard;
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets), 0);
    auto packets = [&] {
        int n = 0;
        char buffer[16384];
        pollfd p{sockets[1], POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && recv(sockets[1], buffer, sizeof buffer, 0) > 0) ++n;
        return n;
    };
    {
        PosixConsole c(keyboard.slave, sockets[0]);
        EXPECT_EQ(packets(), 1) << "the start";
        keyboard.type("k");
        ::poll(nullptr, 0, 5);
        ASSERT_TRUE(c.kbhit());
        EXPECT_EQ(c.getch(), 'k');
        draw_a_bit_of_everything(c);
        EXPECT_EQ(packets(), 0) << "nothing before the pass ends";
        event_pump().next_pass();
        EXPECT_EQ(packets(), 1);
        put(c, "y");
        EXPECT_FALSE(c.kbhit());
        EXPECT_EQ(packets(), 1) << "a loop that finds no key is done drawing";
        event_pump().next_pass();
        EXPECT_EQ(packets(), 0) << "a pass that draws nothing writes nothing";
        c.gotoxy(1, 1);
        put(c, "x");
        event_pump().run_for(5);
        EXPECT_EQ(packets(), 1) << "a pause writes what was drawn before it";
    }
    close(sockets[0]);
    close(sockets[1]);
}

// A pass that answers one side writes first to the side that waits for it: after a byte from the
// line its first drawing goes out at once, before the pass goes on; after a key, what the pass has
// queued for the line goes out before the key's echo is drawn. The rest of either pass gathers as
// before. The line here is a pipe; what it sends is a packet on the terminal's socket, so the
// packets show the order of the two sides' writes.
TEST(PosixConsole, APassWritesFirstToTheSideThatWaitsForIt) {
    struct Line : PumpSource {
        int in[2] = {-1, -1};
        int out = -1;
        bool has = false, queued = false;
        int fd() const override { return in[0]; }
        short events() const override { return POLLIN; }
        void ready(short) override {
            char b;
            has = ::read(in[0], &b, 1) == 1 || has;
        }
        bool has_input() const override { return has; }
        bool output_pending() const override { return queued; }
        void send_pending() override {
            if (queued) {
                EXPECT_EQ(::send(out, "L", 1, 0), 1);
            }
            queued = false;
        }
    };
    Pty keyboard;
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets), 0);
    // The packets since the last look: 'L' for the line, 'T' for the terminal.
    auto packets = [&] {
        std::string order;
        char buffer[16384];
        pollfd p{sockets[1], POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && recv(sockets[1], buffer, sizeof buffer, 0) > 0) order += buffer[0] == 'L' ? 'L' : 'T';
        return order;
    };
    Line line;
    ASSERT_EQ(pipe(line.in), 0);
    line.out = sockets[0];
    {
        PosixConsole c(keyboard.slave, sockets[0]);
        event_pump().add(&line);
        packets();

        // The line wakes the wait: a cursor move alone is not worth a write, the first glyph is.
        ASSERT_EQ(::write(line.in[1], "1", 1), 1);
        event_pump().wait_for_input(1000);
        ASSERT_TRUE(line.has);
        line.has = false;
        c.gotoxy(1, 2);
        EXPECT_EQ(packets(), "");
        put(c, "h");
        EXPECT_EQ(packets(), "T") << "the line's byte drawn before the pass goes on";
        line.queued = true;
        put(c, "i");
        EXPECT_EQ(packets(), "");
        event_pump().next_pass();
        line.send_pending();
        EXPECT_EQ(packets(), "TL") << "the rest of the pass at its end";

        // A key wakes it: the line's bytes go before the first drawing, the echo at the end.
        keyboard.type("a");
        event_pump().wait_for_input(1000);
        ASSERT_TRUE(c.kbhit());
        EXPECT_EQ(c.getch(), 'a');
        put(c, "x");  // drawn before anything is queued: nothing to send yet
        line.queued = true;
        c.gotoxy(1, 1);
        put(c, "a");
        EXPECT_EQ(packets(), "L") << "the key's bytes for the line before its echo";
        line.queued = true;
        put(c, "b");
        EXPECT_EQ(packets(), "") << "once a pass";
        line.send_pending();
        event_pump().next_pass();
        EXPECT_EQ(packets(), "LT");

        // A wait that runs out answers nobody.
        event_pump().wait_for_input(1);
        put(c, "z");
        EXPECT_EQ(packets(), "");
        event_pump().next_pass();
        EXPECT_EQ(packets(), "T");
        event_pump().remove(&line);
    }
    close(line.in[0]);
    close(line.in[1]);
    close(sockets[0]);
    close(sockets[1]);
}

// A terminal that takes no output for a while on a descriptor someone made non-blocking: what it
// could not take is not lost, the screen is drawn whole once it takes output again.
TEST(PosixConsole, DrawingATerminalCouldNotTakeComesOnceItTakesOutputAgain) {
    Pty keyboard;
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    int least = 1;
    setsockopt(sockets[0], SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
    setsockopt(sockets[1], SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
    ASSERT_EQ(fcntl(sockets[0], F_SETFL, fcntl(sockets[0], F_GETFL) | O_NONBLOCK), 0);
    std::string drawn;
    auto drain = [&] {
        char buffer[4096];
        pollfd p{sockets[1], POLLIN, 0};
        while (poll(&p, 1, 20) > 0) {
            ssize_t n = read(sockets[1], buffer, sizeof buffer);
            if (n <= 0) break;
            drawn.append(buffer, static_cast<std::size_t>(n));
        }
    };
    Terminal term(80, 25);
    {
        PosixConsole c(keyboard.slave, sockets[0]);
        drain();
        // Three bytes a glyph: a pass of more than the socket holds while nobody reads it.
        for (int y = 1; y <= 24; ++y) {
            c.gotoxy(1, y);
            for (int x = 1; x <= 79; ++x) c.put_glyph(static_cast<std::uint8_t>(0xB0 + (x + y) % 48));
        }
        event_pump().next_pass();
        // The terminal reads again.
        std::atomic<bool> reading{true};
        std::thread reader([&] {
            while (reading) drain();
        });
        c.gotoxy(1, 25);
        put(c, "z");
        event_pump().next_pass();
        reading = false;
        reader.join();
        drain();
        term.feed(drawn);
        expect_terminal_shows(c.screen(), term, 80, 25);
    }
    close(sockets[0]);
    close(sockets[1]);
}

// A terminal smaller than 80x24 shows the top left of the screen, and its last rows say what it
// needs, broken between words; once it is large enough the whole screen stands there again.
TEST(PosixConsole, ASmallerTerminalShowsTheTopLeftAndIsToldWhatItNeeds) {
    Pty pty(40, 10);
    Terminal term(40, 10);
    PosixConsole c(pty.slave, pty.slave);
    draw_a_bit_of_everything(c);
    c.gotoxy(60, 20);
    put(c, "outside");
    std::string drawn = shown(pty);
    term.feed(drawn);
    auto row = [&](int y) {
        std::string text;
        for (int x = 1; x <= 40; ++x) text += static_cast<char>(cp437::from_unicode(term.glyph(x, y)).value_or('?'));
        return text.substr(0, text.find_last_not_of(' ') + 1);
    };
    EXPECT_EQ(row(9), "Terminalen \x84r 40x10 tecken; programmet");
    EXPECT_EQ(row(10), "beh\x94ver minst 80x24.");
    expect_terminal_shows(c.screen(), term, 40, 10, 2);
    EXPECT_EQ(drawn.find("outside"), std::string::npos);
    EXPECT_EQ(drawn.find("\x1b[11;"), std::string::npos) << "no cursor move below the terminal's last row";
    EXPECT_EQ(c.visible_rows(), 10);

    // Drawing on the notice's rows leaves it standing.
    c.gotoxy(1, 10);
    put(c, "covered?");
    term.feed(shown(pty));
    EXPECT_EQ(row(10), "beh\x94ver minst 80x24.");

    pty.resize(80, 24);
    term.resize(80, 24);
    raise(SIGWINCH);  // the pty's signal goes to its own foreground group, which is not this process
    c.kbhit();
    term.feed(shown(pty));
    expect_terminal_shows(c.screen(), term, 80, 24);
    EXPECT_EQ(c.visible_rows(), 24);
}

// A new size that comes during a pause (a banner's second) is drawn as it comes, not when the
// pause is over.
TEST(PosixConsole, ANewSizeIsDrawnDuringAPause) {
    Pty pty;
    Terminal term(80, 25);
    PosixConsole c(pty.slave, pty.slave);
    draw_a_bit_of_everything(c);
    term.feed(shown(pty));
    pty.resize(40, 10);
    term.resize(40, 10);
    raise(SIGWINCH);
    event_pump().run_for(5);
    term.feed(pty.output());
    std::string last_row;
    for (int x = 1; x <= 40; ++x) last_row += static_cast<char>(cp437::from_unicode(term.glyph(x, 10)).value_or('?'));
    EXPECT_EQ(last_row.substr(0, last_row.find_last_not_of(' ') + 1), "beh\x94ver minst 80x24.");
    expect_terminal_shows(c.screen(), term, 40, 10, 2);
}

TEST(PosixConsole, KeysArriveAsDosGetchGivesThem) {
    Pty pty;
    PosixConsole c(pty.slave, pty.slave);
    EXPECT_FALSE(c.kbhit());
    pty.type("a\x1bOP\xC3\xA4\x7f\x1b[1;5D\r");
    pty.output();
    ASSERT_TRUE(c.kbhit());
    const int expected[] = {'a', 0, 59, 0x84, 8, 0, 115, 13};  // Ctrl+Left is 115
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

// A paste far longer than the decoder's queue: the keys wait in the terminal until there is room,
// and every one arrives, in order, sequences and UTF-8 included.
TEST(PosixConsole, APasteOfAnyLengthArrivesWholeAndInOrder) {
    Pty pty;
    PosixConsole c(pty.slave, pty.slave);
    std::string paste;
    std::vector<int> expected;
    for (int i = 0; i < 150; ++i) {
        switch (i % 5) {
        case 0: paste += "\x1b" "OP"; expected.insert(expected.end(), {0, 59}); break;
        case 1: paste += "\xC3\xA4"; expected.push_back(0x84); break;
        case 2: paste += "\x1b" "k"; expected.insert(expected.end(), {0, 0x25}); break;  // Alt+k
        default: paste += static_cast<char>('a' + i % 26); expected.push_back('a' + i % 26); break;
        }
    }
    pty.type(paste);
    std::vector<int> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        EXPECT_FALSE(c.end_requested()) << "no ESC key in the paste";
        if (c.kbhit()) got.push_back(c.getch());
        // Slowly, as a loop busy with sends takes them: the terminal holds the rest meanwhile.
        if (got.size() == 40) ::poll(nullptr, 0, 2 * KeyDecoder::esc_wait_ms);
    }
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(c.kbhit());
}

// end_requested sees an ESC behind other keys and reads nothing: the keys and the ESC stay for
// getch, in order, and pauses end early while it waits.
TEST(PosixConsole, AnEscWaitingIsSeenWithoutReadingAnyKey) {
    Pty pty;
    PosixConsole c(pty.slave, pty.slave);
    pty.type("ab\x1b");
    // The lone ESC is a key once its wait has passed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!c.end_requested() && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 5);
    EXPECT_TRUE(c.end_requested());
    EXPECT_TRUE(c.end_requested()) << "asking again changes nothing";
    auto before = std::chrono::steady_clock::now();
    event_pump().run_for(2000);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500)) << "the pause ends early";
    EXPECT_EQ(c.getch(), 'a');
    EXPECT_EQ(c.getch(), 'b');
    EXPECT_EQ(c.getch(), 27);
    EXPECT_FALSE(c.end_requested());
    EXPECT_FALSE(c.kbhit());
}

// A signal to end is one ESC, ahead of the keys typed before it; once read it is gone, and
// nothing wakes the program for it afterwards. However many come, none ends the process.
TEST(PosixConsole, ASignalToEndComesOnceAsEscAndWakesNothingAfterwards) {
    Pty pty;
    PosixConsole c(pty.slave, pty.slave);
    pty.type("x");
    pty.output(5);
    raise(SIGINT);
    EXPECT_TRUE(c.end_requested());
    ASSERT_TRUE(c.kbhit());
    EXPECT_EQ(c.getch(), 27) << "the request to end comes before keys already typed";
    EXPECT_EQ(c.getch(), 'x');
    EXPECT_FALSE(c.kbhit());
    EXPECT_FALSE(c.end_requested());
    unsigned long polls = event_pump().polls();
    event_pump().wait_for_input(1300);
    EXPECT_LE(event_pump().polls() - polls, 2u) << "a request already read wakes nothing";
    EXPECT_FALSE(c.kbhit());

    for (int i = 0; i < 3; ++i) raise(SIGTERM);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.getch(), 27);
    EXPECT_FALSE(c.kbhit());
}

// Raises a signal from inside the pump's next look or wait, after the loop has looked at what
// the signals leave behind and before poll() begins: the moment a signal from outside can land.
struct SignalBeforeThePoll : PumpSource {
    explicit SignalBeforeThePoll(int s) : signal(s) { event_pump().add(this); }
    ~SignalBeforeThePoll() override { event_pump().remove(this); }
    int fd() const override { return -1; }
    short events() const override { return 0; }
    void ready(short) override {}
    int due_in_ms() const override {
        if (armed) {
            armed = false;
            raise(signal);
        }
        return -1;
    }
    bool has_input() const override { return false; }
    int signal;
    mutable bool armed = true;
};

// Turns a wait that would never end into a failure: if the test has not finished within a few
// seconds, a SIGTERM interrupts the waiting thread's poll() (which ends any wait of the pump's).
class HangGuard {
public:
    HangGuard() : waiter_(pthread_self()), thread_([this] { watch(); }) {}
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    bool fired() const { return fired_; }

private:
    void watch() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; })) return;
        fired_ = true;
        pthread_kill(waiter_, SIGTERM);
    }
    pthread_t waiter_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// A signal that lands between the loop's look and its poll() ends even a wait without a limit,
// and what it asked for is seen: the ESC of an end, the screen drawn again after a resize or a
// continue. So does a pause, for an end.
TEST(PosixConsole, ASignalJustBeforeTheWaitEndsItAtOnce) {
    struct Case {
        const char* name;
        int signal;
        bool pause;  // a delay rather than the idle wait
    };
    const Case cases[] = {
        {"SIGTERM in the idle wait", SIGTERM, false},
        {"SIGHUP in the idle wait", SIGHUP, false},
        {"SIGWINCH in the idle wait", SIGWINCH, false},
        {"SIGCONT in the idle wait", SIGCONT, false},
        {"SIGTERM in a pause", SIGTERM, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Pty pty;
        PosixConsole c(pty.slave, pty.slave);
        put(c, "Tamburo");
        shown(pty);
        ASSERT_FALSE(c.kbhit());
        bool fired = false;
        {
            HangGuard guard;
            SignalBeforeThePoll signal(k.signal);
            if (k.pause)
                event_pump().run_for(600'000);
            else
                event_pump().wait_for_input(-1);
            fired = guard.fired();
        }
        EXPECT_FALSE(fired) << "the wait went on past the signal";
        if (fired) continue;
        if (k.signal == SIGTERM || k.signal == SIGHUP) {
            EXPECT_EQ(c.getch(), 27);
        } else {
            EXPECT_FALSE(c.kbhit());
            EXPECT_NE(shown(pty).find("\x1b[2J"), std::string::npos) << "the screen drawn again";
        }
        EXPECT_FALSE(c.kbhit()) << "nothing is left to wake for";
    }
}

TEST(PosixConsole, AHungUpTerminalGivesEscAndNeverBlocks) {
    Pty pty;
    PosixConsole c(pty.slave, pty.slave);
    close(pty.master);
    pty.master = -1;
    ASSERT_TRUE(c.kbhit());
    EXPECT_EQ(c.getch(), 27);
    EXPECT_FALSE(c.kbhit());
    EXPECT_FALSE(c.keyboard_failed()) << "a terminal that is gone is an end, not a failure";
    EXPECT_EQ(c.getch(), 27) << "a blocking read on a vanished keyboard must not hang";
    c.gotoxy(1, 2);
    put(c, "still drawing into nothing");
}

// The keys typed before the end still come; then the keyboard has failed, which is no ESC.
TEST(PosixConsole, AnInputThatEndsWhileTheScreenStaysIsAKeyboardFailure) {
    Pty keyboard;
    Pty screen;
    PosixConsole c(keyboard.slave, screen.slave);
    keyboard.type("ab");
    keyboard.output(5);
    ASSERT_TRUE(c.kbhit());  // read before the end (a hang-up empties the terminal's buffer)
    close(keyboard.master);
    keyboard.master = -1;
    EXPECT_FALSE(c.keyboard_failed());
    EXPECT_EQ(c.getch(), 'a');
    EXPECT_EQ(c.getch(), 'b');
    EXPECT_FALSE(c.kbhit());
    EXPECT_TRUE(c.keyboard_failed());
    EXPECT_FALSE(c.end_requested());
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

// A stop gives the terminal back and leaves the cursor below the screen; the continue takes it
// again in raw mode and draws the whole screen anew (the shell wrote over it meanwhile).
TEST(PosixConsole, AStopGivesTheTerminalBackAndTheContinueTakesItAgain) {
    Pty pty;
    termios before = pty.mode();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);  // a job of its own, as a shell starts it: its stop is not dropped
        PosixConsole c(pty.slave, pty.slave);
        c.gotoxy(1, 1);
        put(c, "Tamburo");
        for (;;) {
            event_pump().next_pass();
            if (c.kbhit() && c.getch() == 'q') break;
            ::poll(nullptr, 0, 5);
        }
        c.finish();
        std::_Exit(0);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    } reaper{child};
    std::string drawn;
    auto until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 400 && !done(); ++i) drawn += pty.output(5);
        return done();
    };
    auto drew = [&](const char* what) { return drawn.find(what) != std::string::npos; };
    ASSERT_TRUE(until([&] { return !same_mode(pty.mode(), before) && drew("Tamburo"); })) << "raw at the start";
    kill(child, SIGTSTP);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_TRUE(same_mode(pty.mode(), before)) << "the shell gets its mode back";
    drawn.clear();
    EXPECT_TRUE(until([&] { return drew("\x1b[25;1H"); })) << "the cursor below the screen";
    kill(child, SIGCONT);
    drawn.clear();
    EXPECT_TRUE(until([&] { return !same_mode(pty.mode(), before) && drew("\x1b[2J") && drew("Tamburo"); }))
        << "raw again, and the screen drawn again";
    pty.type("q");
    ASSERT_EQ(waitpid(child, &status, 0), child);
    reaper.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(same_mode(pty.mode(), before));
}

PosixConsole* child_console = nullptr;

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
        {"illegal instruction", [] { raise(SIGILL); }, true, SIGILL},
        {"trap", [] { raise(SIGTRAP); }, true, SIGTRAP},
        {"bad system call", [] { raise(SIGSYS); }, true, SIGSYS},
        // Requests to end leave the ending to the program, however many come.
        {"three SIGTERMs, then the orderly end", [] { for (int i = 0; i < 3; ++i) raise(SIGTERM); std::exit(97); }, false, 97},
        {"SIGUSR1, the orderly end, then its own action", [] {
             raise(SIGUSR1);
             child_console->finish();
             repeat_ending_signal();
             std::_Exit(96);
         }, true, SIGUSR1},
    };
    for (const auto& way : cases) {
        Pty pty;
        termios before = pty.mode();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto* c = new PosixConsole(pty.slave, pty.slave);  // never destroyed: only the guard's roads run
            child_console = c;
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
