// The console of an activation on a real pty: the snapshot until the first change, the lent
// terminal's mode left alone, the pending bytes first, a keyboard wait that costs nothing, and a
// keyboard that fails under a screen that stays.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/event_pump.h"
#include "platform/posix_clock.h"
#include "session/activation_console.h"
#include "tests/fakes/pty_pair.h"

namespace {

using namespace test_pty;

// The user's terminal as the host lends it: a pty slave in raw mode; the test is the user.
struct LentTerminal : Pty {
    LentTerminal() {
        terminal = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(terminal, 0);
        termios t{};
        ::tcgetattr(terminal, &t);
        ::cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        ::tcsetattr(terminal, TCSANOW, &t);
    }
    ~LentTerminal() { ::close(terminal); }
    // What the console wrote, as far as it came within the time.
    std::string output(int within_ms = 100) { return receive(std::string::npos, within_ms); }
    int terminal = -1;  // the slave, open, as the host lends it
};

struct ActivationOnPty : ::testing::Test {
    ActivationOnPty() {
        activation.terminal_fd = term.terminal;
        activation.cursor_x = 12;
        activation.cursor_y = 7;
        for (int i = 0; i < 80 * 25; ++i) {
            activation.cells[2 * i] = static_cast<std::uint8_t>('a' + i % 26);
            activation.cells[2 * i + 1] = 0x17;
        }
    }
    LentTerminal term;
    Activation activation;
};

TEST_F(ActivationOnPty, TheSnapshotServesUntilTheFirstChangeAndTheModeIsLeftAlone) {
    termios before{};
    ASSERT_EQ(::tcgetattr(term.terminal, &before), 0);
    {
        ActivationConsole console(activation);
        EXPECT_EQ(console.wherex(), 12);
        EXPECT_EQ(console.wherey(), 7);
        std::uint8_t saved[4000];
        ASSERT_TRUE(console.gettext(1, 1, 80, 25, saved));
        EXPECT_EQ(std::memcmp(saved, activation.cells, sizeof saved), 0);
        std::uint8_t corner[4];
        ASSERT_TRUE(console.gettext(79, 25, 80, 25, corner));
        EXPECT_EQ(corner[0], activation.cells[2 * (24 * 80 + 78)]);
        EXPECT_EQ(corner[2], activation.cells[2 * (24 * 80 + 79)]);
        EXPECT_EQ(term.output(50), "") << "nothing reaches the terminal before the first change";
        EXPECT_FALSE(activation.drew);

        console.clrscr();
        console.gotoxy(1, 1);
        console.print("Tamburo klar", 12);
        EXPECT_TRUE(activation.drew);
        const std::string drawn = term.output();
        EXPECT_NE(drawn.find("Tamburo klar"), std::string::npos) << drawn;
        EXPECT_EQ(console.wherex(), 13);
        ASSERT_TRUE(console.gettext(1, 1, 1, 1, corner));
        EXPECT_EQ(corner[0], 'T') << "from now on the console's own cells";

        console.puttext(1, 1, 80, 25, saved);
        console.gotoxy(12, 7);
        console.finish();
        const std::string restored = term.output();
        EXPECT_EQ(restored.find("\r\n"), std::string::npos) << "no tidying line at the end: the host repaints";
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(term.terminal, &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the host's raw mode, byte for byte";
}

TEST_F(ActivationOnPty, PendingBytesComeFirstAndAKeyStaysUntilTakenAsTheBiosWordsSay) {
    static const std::uint8_t pending[] = {'h', 0x1b, 'O', 'P'};  // h, then F1
    activation.pending = pending;
    activation.pending_length = sizeof pending;
    ActivationConsole console(activation);
    install_resident_keyboard(&console);
    char ch = 0, scan = 0;
    ASSERT_NE(kbready(&ch, &scan), 0);
    EXPECT_EQ(ch, 'h');
    EXPECT_EQ(static_cast<std::uint8_t>(scan), 0x23);
    ASSERT_NE(kbready(&ch, &scan), 0) << "kbready leaves the key waiting";
    EXPECT_EQ(kbgetkey(&scan), 'h');
    EXPECT_EQ(kbgetkey(&scan), 0);
    EXPECT_EQ(static_cast<std::uint8_t>(scan), 0x3B);

    // Typed on the terminal: Enter, then the Swedish letter in UTF-8.
    ASSERT_EQ(::write(term.master, "\r\xc3\xa4", 3), 3);
    EXPECT_EQ(kbgetkey(&scan), 13);
    EXPECT_EQ(static_cast<std::uint8_t>(scan), 0x1C);
    EXPECT_EQ(kbgetkey(&scan), 0x84);
    EXPECT_EQ(static_cast<std::uint8_t>(scan), 0x28);
    install_resident_keyboard(nullptr);
}

// The keyboard buffer outlives the call: however much came after the hot key, every key reaches
// the handler in order, and what it has not taken when it returns (read from the terminal or
// not, half a sequence or a key it peeked at) goes back to the host byte for byte.
TEST_F(ActivationOnPty, EveryKeyComesInOrderAndWhatIsNotTakenGoesBack) {
    std::string pending;
    for (int i = 0; i < 100; ++i) pending += static_cast<char>('a' + i % 26);
    pending += "\x1bOP";  // F1
    activation.pending = reinterpret_cast<const std::uint8_t*>(pending.data());
    activation.pending_length = pending.size();
    {
        ActivationConsole console(activation);
        install_resident_keyboard(&console);
        char scan = 0;
        std::string got;
        for (int i = 0; i < 100; ++i) got += static_cast<char>(kbgetkey(&scan));
        EXPECT_EQ(got, pending.substr(0, 100));
        EXPECT_EQ(kbgetkey(&scan), 0);
        EXPECT_EQ(static_cast<std::uint8_t>(scan), 0x3B);
        ASSERT_EQ(::write(term.master, "xy\x1b[A\xc3\xa4z\x1b[1", 11), 11);
        EXPECT_EQ(kbgetkey(&scan), 'x');
        char ch = 0;
        ASSERT_NE(kbready(&ch, &scan), 0);
        EXPECT_EQ(ch, 'y');  // peeked, not taken
        console.clrscr();
        console.finish();
        install_resident_keyboard(nullptr);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(activation.unused), activation.unused_length),
              "y\x1b[A\xc3\xa4z\x1b[1");
}

// A handler that never reads the keyboard gives back what came after the hot key.
TEST_F(ActivationOnPty, AHandlerThatReadsNoKeyGivesThePendingBytesBack) {
    static const std::uint8_t pending[] = {'l', 's', '\r'};
    activation.pending = pending;
    activation.pending_length = sizeof pending;
    {
        ActivationConsole console(activation);
        console.clrscr();
        console.print("x", 1);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(activation.unused), activation.unused_length), "ls\r");
}

TEST_F(ActivationOnPty, WithNothingWaitingKbreadySleepsToTheNextSecondAndWakesForAKey) {
    ActivationConsole console(activation);
    Key key;
    auto polls = event_pump().polls();
    auto start = steady::now();
    EXPECT_FALSE(console.peek(key));
    const long waited = ms_since(start);
    EXPECT_GE(waited, 5);
    EXPECT_LE(waited, 1100);
    EXPECT_LE(event_pump().polls() - polls, 4u) << "one wait, not a spin";

    // Once the handler's idle clock has named the second it next decides at, the wait lasts
    // until then.
    PosixClock clock;
    install_clock(&clock);
    wake_by(::time(nullptr) + 2);
    start = steady::now();
    EXPECT_FALSE(console.peek(key));
    EXPECT_GE(ms_since(start), 1000);
    EXPECT_LE(ms_since(start), 2200);
    install_clock(nullptr);

    // Several seconds of peeking with nothing to read: one wake-up a second.
    polls = event_pump().polls();
    start = steady::now();
    while (ms_since(start) < 2000) console.peek(key);
    EXPECT_LE(event_pump().polls() - polls, 12u);

    std::thread typist([&] {
        ::poll(nullptr, 0, 200);
        ASSERT_EQ(::write(term.master, "x", 1), 1);
    });
    start = steady::now();
    bool got = false;
    while (!got && ms_since(start) < 3000) got = console.peek(key);
    typist.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(key.ch, 'x');
    EXPECT_LT(ms_since(start), 1000) << "the key ends the wait";
}

// A terminal whose keyboard fails while its screen stays: a socket that the user's side shuts for
// writing, so the copy reads its end while what it draws still arrives. The keys that came before
// are handed out first, in order (a lone ESC among them once its time is up), then the failure is
// reported; from then on the keyboard neither waits nor spins, and the drawing goes on.
TEST(ActivationOnAFailedKeyboard, TheKeysBeforeComeFirstThenTheFailureWithoutASpin) {
    struct Case {
        const char* pending;
        const char* typed;
        std::string keys;  // the characters of the keys handed out
    };
    const Case cases[] = {
        {"a", "bc", "abc"},
        {"", "q\x1b", "q\x1b"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("typed ") + c.typed);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        Activation activation;
        activation.terminal_fd = ends[0];
        activation.pending = reinterpret_cast<const std::uint8_t*>(c.pending);
        activation.pending_length = std::strlen(c.pending);
        {
            ActivationConsole console(activation);
            install_resident_keyboard(&console);
            console.clrscr();
            const std::size_t typed = std::strlen(c.typed);
            ASSERT_EQ(::write(ends[1], c.typed, typed), static_cast<ssize_t>(typed));
            ASSERT_EQ(::shutdown(ends[1], SHUT_WR), 0);

            std::string got;
            char ch = 0, scan = 0;
            const auto polls = event_pump().polls();
            const auto start = steady::now();
            while (!console.keyboard_failed() && ms_since(start) < 1500)
                if (kbready(&ch, &scan)) got += static_cast<char>(kbgetkey(&scan));
            EXPECT_EQ(got, c.keys);
            EXPECT_LE(event_pump().polls() - polls, 20u) << "the pop-up's loop spun for " << ms_since(start) << " ms";
            ASSERT_TRUE(console.keyboard_failed()) << "the failure is never reported";
            EXPECT_LT(ms_since(start), 500);

            // Failed for good: no key, no wait, and a read that would wait for one gives ESC.
            const auto after = event_pump().polls();
            EXPECT_EQ(kbready(&ch, &scan), 0);
            EXPECT_EQ(kbgetkey(&scan), 27);
            EXPECT_TRUE(console.keyboard_failed());
            EXPECT_LE(event_pump().polls() - after, 4u);

            console.gotoxy(1, 1);
            console.print("Fel", 3);
            console.finish();
            install_resident_keyboard(nullptr);
        }
        char drawn[4096];
        pollfd p{ends[1], POLLIN, 0};
        ssize_t n = ::poll(&p, 1, 1000) == 1 ? ::read(ends[1], drawn, sizeof drawn) : -1;
        ASSERT_GT(n, 0);
        EXPECT_NE(std::string(drawn, static_cast<std::size_t>(n)).find("Fel"), std::string::npos)
            << "the screen still takes what is drawn";
        EXPECT_EQ(activation.unused_length, 0u);
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

}  // namespace
