// tamburo2 and its operator: keys that must all arrive, and every way the program is asked to end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

const std::string waiting = "Tamburo väntar..";
// Keypad code of the visitor's 'h' (its echo is five bytes, a redraw past 40 letters 200).
const std::string visitor_h = "\x31";
constexpr char xoff = 0x13;

class Operator : public ::testing::Test {
protected:
    std::unique_ptr<Program> start(int input_fd = -1) {
        dir.write("setup.dat", setup);
        return std::make_unique<Program>(bin_dir() + "/tamburo2", dir.path(),
                                         std::vector<std::string>{"TAMBURO_COM1=" + line.device()}, input_fd);
    }
    std::unique_ptr<Program> start_waiting() {
        auto p = start();
        EXPECT_TRUE(wait(*p, {row_is(*p, 1, waiting), door_got(line, 0, init_sequence + clear_display), idle(*p)}));
        return p;
    }
    ::testing::AssertionResult wait(Program& p, const std::vector<Condition>& conditions, Clock::duration timeout = 5s) {
        return wait_for(p, line, conditions, timeout);
    }
    // The door holds the line with XOFF and the visitor types on until the program's output queue
    // is full: the program then sits in a send that waits for room.
    void hold_the_line_full(Program& p) {
        line.send(std::string(1, xoff));
        line.send(std::string(45, visitor_h[0]));
        // 40 echoes of 5 bytes and a few redraws of 200 fill 512; the program is then no longer
        // reading the door, so not all 45 keys show.
        ASSERT_TRUE(wait(p, {screen_has(p, std::string(40, 'h')), idle(p)}, 10s));
    }
    // The program ended in order: the message, the status, the terminal as it was.
    void expect_orderly_end(Program& p, const char* message, int status) {
        EXPECT_TRUE(wait(p, {exited(p), screen_has(p, message)}));
        EXPECT_EQ(p.exit_status(), status) << p.screen();
        EXPECT_TRUE(p.termios_equal_to_start());
    }

    ScratchDir dir;
    DoorLine line;
    std::string setup = setup_file(9600, {"Välkommen", "Ett ögonblick"}, "true", 0);
};

std::string letters(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return s;
}

TEST_F(Operator, APastedReplyArrivesWholeAndF10KeepsTheKeysAfterIt) {
    auto p = start_waiting();
    for (int length : {41, 79}) {
        const std::string reply = letters(length);
        p->type("\r" + reply);  // Enter first: the paste starts a new reply
        ASSERT_TRUE(wait(*p, {row_is(*p, 1, reply), door_row(line, 2, upper(reply.substr(length - 20))), idle(*p)}))
            << length;
    }
    // F10 runs its command and starts the line again; the keys pasted behind it wait for that.
    p->type(key_f10 + "efter");
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, "efter"), door_row(line, 1, "EFTER"), idle(*p)}));
    p->type(key_esc);
    expect_orderly_end(*p, "Programmet avbrutet med ESC", 0);
}

TEST_F(Operator, KeysTypedWhileTheProgramSendsAreLeftForTheReply) {
    // Typed while the start-up initialises the door unit and shows its banner.
    auto p = start();
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, "TAMBURO2  Version 2.0  97-10-10  Norvalla AB")}));
    p->type("tidig");
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, "tidig"), door_row(line, 1, "TIDIG"), idle(*p)}));
    // Typed during F1's call signal, which pauses 300 ms after each of its eight steps.
    int bells = line.display.bells();
    p->type(key_f1);
    ASSERT_TRUE(wait(*p, {Condition{"the call signal rings", [&] { return line.display.bells() > bells; }}}));
    p->type("abc");
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, "abc"), door_row(line, 1, "ABC "), idle(*p)}));
    p->type(key_esc);
    expect_orderly_end(*p, "Programmet avbrutet med ESC", 0);
}

// F1 to F10 with Shift, Ctrl or Alt, and the cursor keys with Ctrl or Alt, are extended keys of
// their own: each finishes the reply as any such key does, and none rings the call signal, runs
// the command or clears the visitor's line.
TEST_F(Operator, ModifiedFunctionAndCursorKeysOnlyFinishTheReply) {
    setup = setup_file(9600, {"Välkommen"}, "touch ran", 0);
    auto p = start_waiting();
    line.send(visitor_h);
    ASSERT_TRUE(wait(*p, {row_is(*p, 2, "h"), door_row(line, 3, "H"), idle(*p)}));
    const struct {
        const char* name;
        std::string bytes;
    } keys[] = {
        {"Shift+F1", "\x1b[1;2P"},   {"Ctrl+F1", "\x1b[1;5P"},   {"Alt+F1", "\x1bO3P"},
        {"Shift+F10", "\x1b[21;2~"}, {"Ctrl+F10", "\x1b[21;5~"}, {"Alt+F10", "\x1b[21;3~"},
        {"rxvt Shift+F10", "\x1b[34~"}, {"Ctrl+Up", "\x1b[1;5A"}, {"Alt+Left", "\x1b[1;3D"},
    };
    for (const auto& key : keys) {
        p->type("svar");
        ASSERT_TRUE(wait(*p, {row_is(*p, 1, "svar"), door_row(line, 1, "SVAR"), idle(*p)})) << key.name;
        p->type(key.bytes);
        ASSERT_TRUE(wait(*p, {row_is(*p, 1, ""), door_row_blank(line, 1), row_is(*p, 2, "h"), door_row(line, 3, "H"),
                              idle(*p)}))
            << key.name;
    }
    EXPECT_EQ(line.display.bells(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
    p->type(key_esc);
    expect_orderly_end(*p, "Programmet avbrutet med ESC", 0);
}

// Control keys are no text: the door unit would take them for its commands (its bell, its user
// characters), so they are neither shown nor stored nor sent.
TEST_F(Operator, ControlKeysNeverReachTheReplyOrTheDoor) {
    auto p = start_waiting();
    std::size_t mark = line.received.size();
    p->type("a\x01\x02\x07\x09\x0b\x1c\x1d" "b");
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, "ab"), door_row(line, 1, "AB "), idle(*p)}));
    for (char c : line.received.substr(mark))
        EXPECT_FALSE(c > 0 && c < 32 && c != 0x1B) << "control byte " << int(c) << " sent: " << hex(line.received.substr(mark));
    EXPECT_EQ(line.display.bells(), 0);
    p->type(key_esc);
    expect_orderly_end(*p, "Programmet avbrutet med ESC", 0);
}

// Ctrl+Z stops the program as a job of the shell, with the terminal given back; fg brings it
// back in place, in raw mode with its screen drawn again, and the conversation goes on.
TEST_F(Operator, CtrlZStopsTheProgramAsAJobAndFgBringsItBack) {
    dir.write("setup.dat", setup);
    dir.write("job.sh", "#!/bin/bash\nset -m\n'" + bin_dir() + "/tamburo2'\necho \"stoppad $?\"\nread svar\nfg\n"
                        "echo \"slut $?\"\n");
    std::filesystem::permissions(dir.path() / "job.sh", std::filesystem::perms::owner_all);
    Program shell((dir.path() / "job.sh").string(), dir.path(), {"TAMBURO_COM1=" + line.device()});
    ASSERT_TRUE(wait(shell, {row_is(shell, 1, waiting), door_got(line, 0, init_sequence + clear_display)}));
    shell.type("ab");
    ASSERT_TRUE(wait(shell, {row_is(shell, 1, "ab"), door_row(line, 1, "AB")}));
    std::size_t mark = line.received.size();
    shell.type("\x1a");
    ASSERT_TRUE(wait(shell, {screen_has(shell, "stoppad 148")}));
    EXPECT_TRUE(shell.termios_equal_to_start()) << "the shell has the terminal in its own mode";
    shell.type("\n");
    ASSERT_TRUE(wait(shell, {screen_lacks(shell, "stoppad"), row_is(shell, 1, "ab")}));
    EXPECT_FALSE(shell.termios_equal_to_start()) << "raw again";
    shell.type("cd");
    ASSERT_TRUE(wait(shell, {row_is(shell, 1, "abcd"), door_row(line, 1, "ABCD")}));
    EXPECT_EQ(line.received.substr(mark).find('\x1a'), std::string::npos);
    shell.type(key_esc);
    EXPECT_TRUE(wait(shell, {exited(shell), screen_has(shell, "Programmet avbrutet med ESC"), screen_has(shell, "slut 0"),
                             door_ends_with(line, closing_sequence)}));
    EXPECT_TRUE(shell.termios_equal_to_start());
}

// While the door holds the line, an ESC, a Ctrl+C or a signal ends the program within about a
// second; the closing sequence gets its try (it cannot pass the XOFF) and the port is closed.
TEST_F(Operator, EscAndEndSignalsEndTheProgramWhileTheDoorHoldsTheLine) {
    struct Case {
        const char* how;
        std::function<void(Program&)> ask;
        const char* message;
    };
    const Case cases[] = {
        {"ESC", [](Program& p) { p.type(key_esc); }, "Programmet avbrutet med ESC"},
        {"Ctrl+C", [](Program& p) { p.type("\x03"); }, "Programmet avbrutet med ESC"},
        {"SIGTERM", [](Program& p) { ::kill(p.pid(), SIGTERM); }, "Programmet avbrutet med ESC"},
        // More keys than the program could once hold ahead of the ESC, all typed while it sends.
        {"ESC behind 300 typed keys", [](Program& p) { p.type(letters(300) + key_esc); }, "Programmet avbrutet med ESC"},
    };
    for (const Case& c : cases) {
        line.received.clear();
        line.display = door::Display{};
        auto p = start_waiting();
        hold_the_line_full(*p);
        auto asked = Clock::now();
        c.ask(*p);
        ASSERT_TRUE(wait(*p, {exited(*p)}, 10s)) << c.how;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        std::cout << c.how << " to the end: " << took.count() << " ms\n";
        EXPECT_LT(took, 2500ms) << c.how;
        expect_orderly_end(*p, c.message, 0);
        // The line is free again: the next run opens it.
    }
}

// Keys typed while the door holds the line all wait for it, however many: once it lets go, the
// reply is what they make together (one key lost, a letter or an erase, and it is not).
TEST_F(Operator, KeysTypedWhileTheDoorHoldsTheLineAllArriveOnceItLetsGo) {
    auto p = start_waiting();
    hold_the_line_full(*p);
    p->type("\r" + letters(70) + std::string(60, '\x7f') + "slut");
    ASSERT_TRUE(wait(*p, {idle(*p)}));
    line.send("\x11");
    const std::string reply = letters(10) + "slut";
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, reply), door_row(line, 1, upper(reply)), idle(*p)}, 20s));
    p->type(key_esc);
    expect_orderly_end(*p, "Programmet avbrutet med ESC", 0);
}

TEST_F(Operator, EscEndsTheProgramDuringAFloodFromTheDoor) {
    auto p = start_waiting();
    auto flood_until = Clock::now() + 10s;
    bool asked = false;
    auto flood_start = Clock::now();
    while (!p->exit_status() && Clock::now() < flood_until) {
        // Letters and erases, as much as the line takes: the program reads the door only between
        // its sends, and the test must not wait for it.
        const std::string burst = std::string(20, visitor_h[0]) + "\x0d\x0d\x0d\x0d\x0d";
        ssize_t ignored = ::write(line.master_fd(), burst.data(), burst.size());
        (void)ignored;
        p->pump();
        line.pump();
        if (!asked && Clock::now() - flood_start > 300ms) {
            p->type(key_esc);
            asked = true;
        }
    }
    ASSERT_TRUE(p->exit_status().has_value()) << "ESC lost in the flood\n" << p->screen();
    expect_orderly_end(*p, "Programmet avbrutet med ESC", 0);
    EXPECT_TRUE(wait(*p, {door_ends_with(line, closing_sequence)}));
}

// However many requests to end come, the program ends in order: closing sequence, port, terminal.
TEST_F(Operator, RepeatedRequestsToEndStillEndInOrder) {
    auto p = start_waiting();
    p->type(key_f1);  // the call signal's pauses are under way
    ASSERT_TRUE(wait(*p, {Condition{"the call signal rings", [&] { return line.display.bells() > 0; }}}));
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::kill(p->pid(), s);
    ASSERT_TRUE(wait(*p, {exited(*p), door_ends_with(line, closing_sequence)}));
    EXPECT_EQ(p->exit_status(), 0) << p->screen();
    EXPECT_TRUE(p->termios_equal_to_start());
}

TEST_F(Operator, AStandardInputThatIsNoTerminalIsRefusedBeforeAnythingIsOpened) {
    int null_input = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null_input, 0);
    auto p = start(null_input);
    ::close(null_input);
    ASSERT_TRUE(wait(*p, {exited(*p), screen_has(*p, "standard input är ingen terminal")}));
    EXPECT_EQ(p->exit_status(), 2);
    line.pump();
    EXPECT_EQ(line.received, "") << hex(line.received);
}

// The operator's keyboard is a terminal of its own here, apart from the screen; when its input
// ends the keyboard has failed, and the program says so and ends in order with status 2.
TEST_F(Operator, AKeyboardWhoseInputEndsIsAKeyboardFailure) {
    int keyboard = -1, keyboard_slave = -1;
    ASSERT_EQ(::openpty(&keyboard, &keyboard_slave, nullptr, nullptr, nullptr), 0);
    // Only the test holds the keyboard's far end, or closing it would end nothing.
    ::fcntl(keyboard, F_SETFD, FD_CLOEXEC);
    ::fcntl(keyboard_slave, F_SETFD, FD_CLOEXEC);
    auto p = start(keyboard_slave);
    ::close(keyboard_slave);
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, waiting), door_got(line, 0, init_sequence + clear_display), idle(*p)}));
    ASSERT_EQ(::write(keyboard, "hej", 3), 3);
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, "hej"), door_row(line, 1, "HEJ"), idle(*p)}));
    ::close(keyboard);
    ASSERT_TRUE(wait(*p, {exited(*p), row_is(*p, 3, "-------"), row_is(*p, 4, "Fel på internt tangentbord"),
                          door_ends_with(line, closing_sequence)}));
    EXPECT_EQ(p->exit_status(), 2);
}

// Signals whose default action ends a process, sent from outside: the program ends in order
// (closing sequence, port, terminal) and then as the signal would have it.
TEST_F(Operator, EverySignalThatEndsAProcessGivesTheTerminalBackFirst) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // several of them dump core
    for (int s : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGILL, SIGTRAP, SIGSYS}) {
        line.received.clear();
        line.display = door::Display{};
        auto p = start_waiting();
        ::kill(p->pid(), s);
        ASSERT_TRUE(wait(*p, {exited(*p), door_ends_with(line, closing_sequence)})) << strsignal(s);
        EXPECT_EQ(p->exit_status(), 128 + s) << strsignal(s);
        EXPECT_TRUE(p->termios_equal_to_start()) << strsignal(s);
    }
}

}  // namespace
