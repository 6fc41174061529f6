// tamburo2 as a user runs it: on a terminal of its own, with the door unit on a pty pair.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <thread>
#include <sstream>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

const std::string waiting = "Tamburo väntar..";

class Tamburo : public ::testing::Test {
protected:
    std::unique_ptr<Program> start(const std::string& setup, const std::string& device = "") {
        dir.write("setup.dat", setup);
        auto p = std::make_unique<Program>(bin_dir() + "/tamburo2", dir.path(),
                                           std::vector<std::string>{"TAMBURO_COM1=" + (device.empty() ? line.device() : device)});
        return p;
    }
    // Starts with a valid file and waits for the waiting state, the start-up's bytes all sent.
    std::unique_ptr<Program> start_waiting(const std::string& setup) {
        auto p = start(setup);
        EXPECT_TRUE(wait(*p, {row_is(*p, 1, waiting), door_got(line, 0, init_sequence + clear_display), idle(*p)}));
        return p;
    }
    bool until(Program& p, const std::function<bool()>& done, Clock::duration timeout = 5s) {
        return wait_until(p, line, done, timeout);
    }
    ::testing::AssertionResult wait(Program& p, const std::vector<Condition>& conditions, Clock::duration timeout = 5s) {
        return wait_for(p, line, conditions, timeout);
    }
    // Ends the program with ESC and checks the orderly end.
    void end_with_esc(Program& p) {
        p.type(key_esc);
        ASSERT_TRUE(wait(p, {exited(p), row_is(p, 4, "Programmet avbrutet med ESC"), door_ends_with(line, closing_sequence)}));
        EXPECT_EQ(*p.exit_status(), 0);
        EXPECT_TRUE(p.termios_equal_to_start());
    }
    std::string since(std::size_t mark) const { return line.received.substr(mark); }

    ScratchDir dir;
    DoorLine line;
    const std::string standard = setup_file(9600, {"Välkommen", "Ett ögonblick", "Kom in"}, "", 0);
};

TEST_F(Tamburo, StartsWithBannerThenWaitsAndEndsInOrderOnEsc) {
    auto p = start(standard);
    // The banner stands for the second the start-up waits after the initialisation.
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, "TAMBURO2  Version 2.0  97-10-10  Norvalla AB"),
                          row_is(*p, 2, "ESC för att avbryta ...")}));
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, waiting), door_got(line, 0, init_sequence + clear_display), idle(*p)}));
    EXPECT_EQ(line.speed(), 9600);
    EXPECT_TRUE(line.display.backlight());
    p->type(key_esc);
    ASSERT_TRUE(wait(*p, {exited(*p), row_is(*p, 2, "ERROR !"), row_is(*p, 3, "-------"),
                          row_is(*p, 4, "Programmet avbrutet med ESC"),
                          door_got(line, 0, init_sequence + clear_display + closing_sequence)}));
    EXPECT_EQ(*p->exit_status(), 0);
    EXPECT_FALSE(line.display.backlight());
    EXPECT_TRUE(p->termios_equal_to_start());
}

TEST_F(Tamburo, FaultySetupShowsItsMessagesEndsWithOneAndSendsNothing) {
    struct Case {
        const char* file;  // nullptr: no setup.dat at all
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "Hittar ej filen SETUP.DAT !!!"},
        {"3\n1\n9600\n\n\n\n\n\n\n\n\n\n0\n", "Fel i versionsmarkering i setup-filen !"},
        {"2\n1\n9600\n\n\n\n\n\n\n\n\n\n2\n", "Fel i definition av rensadisplay-flagga !"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir.path() / "setup.dat");
        auto p = c.file ? start(c.file) : std::make_unique<Program>(bin_dir() + "/tamburo2", dir.path(),
                                                                      std::vector<std::string>{"TAMBURO_COM1=" + line.device()});
        ASSERT_TRUE(wait(*p, {exited(*p), screen_has(*p, c.message)}));
        EXPECT_EQ(*p->exit_status(), 1) << c.message;
        EXPECT_TRUE(p->termios_equal_to_start());
    }
    EXPECT_EQ(line.received, "");
}

TEST_F(Tamburo, PortThatCannotOpenIsExplainedAndEscStillEnds) {
    auto p = start(standard, "/nonexistent/door-line");
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, waiting),
                          {"the foot names the device", [&] { return p->row(25).find("/nonexistent/door-line") != std::string::npos; }},
                          idle(*p)}));
    p->type(key_esc);
    ASSERT_TRUE(wait(*p, {exited(*p)}));
    EXPECT_EQ(*p->exit_status(), 0);
    EXPECT_TRUE(p->termios_equal_to_start());
}

// The door protocol must never reach the operator's own screen.
TEST_F(Tamburo, DoorDeviceThatIsTheProgramsOwnTerminalIsRefused) {
    for (const char* device : {"/dev/tty", "/dev/stdin", "/dev/stdout"}) {
        auto p = start(standard, device);
        ASSERT_TRUE(until(*p, [&] { return p->row(1) == waiting && !p->row(25).empty(); })) << p->screen();
        EXPECT_EQ(p->row(25), std::string("COM1 (") + device + ") är programmets egen terminal") << p->screen();
        // Nothing else on the screen: no stray protocol bytes.
        for (int y : {2, 4, 5, 6}) EXPECT_EQ(p->row(y), "") << device << "\n" << p->screen();
        p->type(key_esc);
        ASSERT_TRUE(until(*p, [&] { return p->exit_status().has_value(); })) << p->screen();
        EXPECT_EQ(*p->exit_status(), 0);
        EXPECT_TRUE(p->termios_equal_to_start());
    }
}

TEST_F(Tamburo, ConversationBothWays) {
    auto p = start_waiting(standard);
    std::size_t mark = line.received.size();
    p->type("Hej då");
    const std::string blank_reply = lcd_at(1, 1) + "\x1bK" + lcd_at(2, 1) + "\x1bK";
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, "Hej då"),
                          door_got(line, mark, blank_reply + lcd_at(1, 1) + "H" + lcd_at(1, 2) + "E" + lcd_at(1, 3) + "J" +
                                                   lcd_at(1, 4) + " " + lcd_at(1, 5) + "D" + lcd_at(1, 6) + "\x02")}));
    EXPECT_TRUE(line.display.row_text(1).starts_with("HEJ DÅ")) << line.display.row_text(1);

    line.send("\x31\x15\x33");
    ASSERT_TRUE(wait(*p, {row_is(*p, 2, "hej"), door_row(line, 3, "HEJ ")}));
    line.send("\x0d");  // the keypad's erase key
    ASSERT_TRUE(wait(*p, {row_is(*p, 2, "he"), door_row(line, 3, "HE "), idle(*p)}));

    // Enter finishes the reply; the next key starts a new one.
    p->type("\rok");
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, "ok"), row_is(*p, 2, "he"), door_row(line, 1, "OK "), idle(*p)}));
    end_with_esc(*p);
}

TEST_F(Tamburo, FunctionKeyTextLeavesOrClearsTheVisitorLineByTheFlag) {
    for (int flag : {0, 1}) {
        line.received.clear();
        line.display = door::Display{};
        auto p = start_waiting(setup_file(9600, {"Välkommen", "Ett ögonblick"}, "", flag));
        line.send("\x31\x15\x33");
        ASSERT_TRUE(wait(*p, {row_is(*p, 2, "hej"), door_row(line, 3, "HEJ"), idle(*p)}));
        p->type(key_f2);
        ASSERT_TRUE(wait(*p, {door_row(line, 1, "ETT ÖGONBLICK"), row_is(*p, 1, "Ett ögonblick"),
                              row_is(*p, 2, flag ? "" : "hej"), door_row(line, 3, flag ? "   " : "HEJ"), idle(*p)}))
            << "flag " << flag;
        end_with_esc(*p);
    }
}

TEST_F(Tamburo, CallSignalRingsFourTimesAndEndsLit) {
    auto p = start_waiting(standard);
    int bells = line.display.bells();
    p->type(key_f1);
    ASSERT_TRUE(wait(*p, {door_row(line, 1, "VÄLKOMMEN"), row_is(*p, 1, "Välkommen"), idle(*p)}));
    EXPECT_EQ(line.display.bells() - bells, 4);
    EXPECT_TRUE(line.display.backlight());
    end_with_esc(*p);
}

TEST_F(Tamburo, F9ClearsBothScreens) {
    auto p = start_waiting(standard);
    // Each side waits for the other's display bytes: a key that arrives while the program sends
    // to the door unit is consumed by the send.
    p->type("svar");
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, "svar"), door_row(line, 1, "SVAR")}));
    line.send("\x31");
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, "svar"), row_is(*p, 2, "h"), door_row(line, 3, "H"), idle(*p)}));
    p->type(key_f9);
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, ""), row_is(*p, 2, ""), door_row_blank(line, 1), door_row_blank(line, 3), idle(*p)}));
    end_with_esc(*p);
}

TEST_F(Tamburo, F10RunsTheCommandInNormalModeAndReopensAtTheNewSpeed) {
    // The command records the terminal mode it was given and rewrites the setup file.
    dir.write("reconfigure.sh",
              "stty -a > mode.txt\n"
              "printf '2\\n1\\n2400\\nNy text\\n\\n\\n\\n\\n\\n\\n\\n\\n0\\n' > setup.dat\n");
    auto p = start_waiting(setup_file(9600, {"Välkommen"}, "sh reconfigure.sh", 0));
    EXPECT_EQ(line.speed(), 9600);
    std::size_t mark = line.received.size();
    p->type(key_f10);
    // Closed in order before the command, initialised again after it.
    const std::string blank_reply = lcd_at(1, 1) + "\x1bK" + lcd_at(2, 1) + "\x1bK";
    ASSERT_TRUE(wait(*p, {door_got(line, mark, blank_reply + clear_display + closing_sequence + init_sequence + clear_display),
                          row_is(*p, 1, waiting), idle(*p)}));
    EXPECT_EQ(line.speed(), 2400);
    std::stringstream mode;
    mode << std::ifstream(dir.path() / "mode.txt").rdbuf();
    EXPECT_NE(mode.str().find(" icanon"), std::string::npos) << mode.str();
    EXPECT_NE(mode.str().find(" echo "), std::string::npos) << mode.str();
    // The new texts are in force.
    p->type(key_f1);
    ASSERT_TRUE(wait(*p, {door_row(line, 1, "NY TEXT"), row_is(*p, 1, "Ny text"), idle(*p)}, 8s));
    end_with_esc(*p);
}

TEST_F(Tamburo, F10WithoutCommandSaysSoThenLeavesTheMonitorBlank) {
    auto p = start_waiting(standard);
    line.send("\x31");
    ASSERT_TRUE(wait(*p, {row_is(*p, 2, "h"), door_row(line, 3, "H"), idle(*p)}));
    p->type(key_f10);
    ASSERT_TRUE(wait(*p, {screen_has(*p, "FEL !!  F10 ej definierad")}));
    // The visitor's text stays on the door.
    ASSERT_TRUE(wait(*p, {screen_blank(*p), door_row(line, 3, "H"), idle(*p)}, 8s));
    end_with_esc(*p);
}

TEST_F(Tamburo, TerminationSignalEndsInOrder) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        line.received.clear();
        auto p = start_waiting(standard);
        ::kill(p->pid(), sig);
        ASSERT_TRUE(wait(*p, {exited(*p), door_ends_with(line, closing_sequence)})) << "signal " << sig;
        EXPECT_TRUE(p->termios_equal_to_start()) << sig;
    }
}

// CPU time of a process in seconds, from the scheduler's count.
double cpu_seconds(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    schedstat >> ns;
    return ns / 1e9;
}

TEST_F(Tamburo, ADoorLineThatVanishesCostsNothingAndEscStillEnds) {
    auto gone = std::make_unique<DoorLine>();
    dir.write("setup.dat", standard);
    // Through a link, so that the line's name leads nowhere once it is gone: the program tries
    // the name again, and a pty of another test may get the same number.
    const auto link = dir.path() / "door";
    std::filesystem::create_symlink(gone->device(), link);
    Program p(bin_dir() + "/tamburo2", dir.path(), {"TAMBURO_COM1=" + link.string()});
    ASSERT_TRUE(wait_for(p, *gone, {row_is(p, 1, waiting), door_got(*gone, 0, init_sequence + clear_display), idle(p)}));
    std::filesystem::remove(link);
    gone.reset();  // the adapter is pulled out
    double before = cpu_seconds(p.pid());
    auto start = Clock::now();
    while (Clock::now() - start < 2s) {
        p.pump();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(cpu_seconds(p.pid()) - before, 0.05) << "the program spins on the vanished line";
    p.type("typed while the line is gone");
    ASSERT_TRUE(wait(p, {row_is(p, 1, "typed while the line is gone"), idle(p)}));
    p.type(key_esc);
    ASSERT_TRUE(wait(p, {exited(p)}));
    EXPECT_EQ(*p.exit_status(), 0);
    EXPECT_TRUE(p.termios_equal_to_start());
}

TEST_F(Tamburo, XoffHoldsTheOutputAndXonReleasesIt) {
    auto p = start_waiting(standard);
    long long read = p->bytes_read();
    line.send("\x13");
    // The XOFF is taken by the program's line, not shown as a visitor key.
    ASSERT_TRUE(wait(*p, {has_read(*p, read, 1), idle(*p)}));
    EXPECT_EQ(p->row(2), "");
    std::size_t mark = line.received.size();
    p->type("abc");
    // Once the program waits with the three keys shown, whatever it sent has been written.
    ASSERT_TRUE(wait(*p, {row_is(*p, 1, "abc"), idle(*p)}));
    line.pump();
    EXPECT_EQ(since(mark), "") << hex(since(mark));
    line.send("\x11");
    ASSERT_TRUE(wait(*p, {door_row(line, 1, "ABC"), idle(*p)}));
    end_with_esc(*p);
}

// Left alone from the start, with no key from either side: the waiting state comes a minute
// after the waiting text was first shown and again every minute; a key then lights the display
// before its own bytes. Load can only make a return late, never early.
TEST_F(Tamburo, LeftAloneItReturnsToTheWaitingStateEveryMinute) {
    auto p = start_waiting(standard);
    for (int period = 1; period <= 2; ++period) {
        std::size_t mark = line.received.size();
        auto from = Clock::now();
        ASSERT_TRUE(wait(*p, {door_got(line, mark, clear_display + "\x1bR"), row_is(*p, 1, waiting), idle(*p)}, 70s))
            << "period " << period;
        EXPECT_GE(Clock::now() - from, 58s) << "period " << period;
        EXPECT_FALSE(line.display.backlight());
    }
    std::size_t mark = line.received.size();
    p->type("x");
    ASSERT_TRUE(wait(*p, {door_row(line, 1, "X"), row_is(*p, 1, "x"), idle(*p)}));
    EXPECT_TRUE(since(mark).starts_with("\x1bQ")) << hex(since(mark));
    end_with_esc(*p);
}

}  // namespace
