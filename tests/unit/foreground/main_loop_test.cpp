// The foreground program's start-up, loop, idle clock and shutdown, run on the fakes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foreground/huvudfil.h"
#include "platform/record.h"
#include "terminal/line_watch.h"
#include "terminal/state.h"
#include "tests/fakes/fakes.h"

using namespace std::string_literals;

namespace {

const std::string clear_display = "\x1bL\x1bJ";
const std::string closing = "\x1bR\x1bi\x0c";

class MainLoop : public ::testing::Test {
protected:
    void SetUp() override { write_setup("2\n1\n9600\nF1\nF2\nF3\nF4\nF5\nF6\nF7\nF8\n\n0\n"); }
    void write_setup(const std::string& text) { dir_.write("setup.dat", text); }

    // Runs the program; `each_pass` runs at the start of every pass of the main loop.
    int run(std::function<void(int pass)> each_pass) {
        int pass = 0;
        p.serial.on_qsize = [&, each_pass] { each_pass(pass++); };
        return tamburo_run();
    }

    FakePlatform p;
    ScratchDir dir_{true};
};

std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

TEST_F(MainLoop, StartsWithBannerInitAndWaitingTextAndEndsOnEsc) {
    std::string banner_row;
    int status = run([&](int pass) {
        if (pass == 0) p.console.keys.push_back(27);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(p.serial.take_sent(), init_sequence + clear_display + closing);
    EXPECT_EQ(p.clock.delays, (std::vector<unsigned>{10, 100, 100, 100, 100, 1000}));
    EXPECT_EQ(p.serial.calls.front(), "init 1 7 0 0 3");
    EXPECT_EQ(p.serial.calls[1], "open 1 512 512");
    EXPECT_EQ(p.serial.calls[2], "setop 1 5 1");
    EXPECT_EQ(p.serial.calls.back(), "close");
    EXPECT_EQ(p.console.row(1), "Tamburo v\x84ntar..");
    // The message block starts on the row below the cursor, which stood behind the waiting text.
    EXPECT_EQ(p.console.row(2), "ERROR !");
    EXPECT_EQ(p.console.row(3), "-------");
    EXPECT_EQ(p.console.row(4), "Programmet avbrutet med ESC");
    EXPECT_NE(p.console.printed().find("TAMBURO2  Version 2.0  97-10-10  Norvalla AB\nESC f\x94r att avbryta ..."),
              std::string::npos);
    EXPECT_FALSE(p.serial.open);
}

TEST_F(MainLoop, FaultySetupEndsWithStatusOneBeforeThePortIsTouched) {
    for (const char* file : {"", "3\n1\n9600\n", "2\n9\n9600\n\n\n\n\n\n\n\n\n\n0\n"}) {
        p.serial.calls.clear();
        write_setup(file);
        EXPECT_EQ(tamburo_run(), 1) << file;
        EXPECT_TRUE(p.serial.calls.empty()) << file;
        EXPECT_TRUE(p.serial.sent.empty()) << file;
    }
}

TEST_F(MainLoop, PortThatCannotOpenStillWaitsShowsWhyAndEndsOnEsc) {
    p.serial.refuse_open = true;
    p.serial.problem_text = "COM1 (/dev/ttyS0) kunde inte \x94ppnas: No such file or directory";
    int status = run([&](int pass) {
        if (pass == 0) {
            EXPECT_EQ(p.console.row(1), "Tamburo v\x84ntar..");
            EXPECT_EQ(p.console.row(25), p.serial.problem_text);
            p.console.keys.push_back(27);
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(p.serial.sent.empty());
}

// The notice stands on the last row the terminal shows, broken between words; a word longer than
// a row is cut where the row ends. A terminal that changes its height has it moved, nothing left.
TEST_F(MainLoop, ThePortNoticeStandsOnTheLastRowShownBrokenBetweenWords) {
    const std::string long_word(100, 'x');
    struct Case {
        int rows_shown;
        std::string problem;
        std::vector<std::string> foot;  // the rows that end at the last one shown
    };
    const std::string words = "COM1 (/dev/ttyUSB0) kunde inte \x94ppnas: Permission denied. Gruppen dialout f\x86r "
                              "\x94ppna den: sudo usermod -aG dialout anna, logga sedan in p\x86 nytt";
    const Case cases[] = {
        {24, "COM1 (/dev/ttyS0) kunde inte \x94ppnas", {"COM1 (/dev/ttyS0) kunde inte \x94ppnas"}},
        {25, "COM1 (/dev/ttyS0) kunde inte \x94ppnas", {"COM1 (/dev/ttyS0) kunde inte \x94ppnas"}},
        {24, words,
         {"COM1 (/dev/ttyUSB0) kunde inte \x94ppnas: Permission denied. Gruppen dialout f\x86r",
          "\x94ppna den: sudo usermod -aG dialout anna, logga sedan in p\x86 nytt"}},
        {24, "COM1 (/x/" + long_word + ") kunde inte \x94ppnas",
         {"COM1", "(/x/" + long_word.substr(0, 75), long_word.substr(75) + ") kunde inte \x94ppnas"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        term = TerminalState{};
        p.console.screen.clrscr();
        p.console.rows_shown = c.rows_shown;
        p.serial.problem_text = c.problem;
        show_line_notice();
        const int top = c.rows_shown - static_cast<int>(c.foot.size()) + 1;
        for (int y = top - 1; y <= 25; ++y) {
            const std::string want = y >= top && y <= c.rows_shown ? c.foot[y - top] : "";
            EXPECT_EQ(p.console.row(y), want) << "row " << y;
        }
    }

    // From 25 rows to 24 and back: the notice follows, and nothing of it stays behind.
    const std::string first = cases[2].foot[0], second = cases[2].foot[1];
    term = TerminalState{};
    p.console.screen.clrscr();
    p.console.rows_shown = 25;
    p.serial.problem_text = words;
    show_line_notice();
    p.console.rows_shown = 24;
    watch_door_line();
    EXPECT_EQ(p.console.row(23), first);
    EXPECT_EQ(p.console.row(24), second);
    EXPECT_EQ(p.console.row(25), "");
    p.console.rows_shown = 25;
    watch_door_line();
    EXPECT_EQ(p.console.row(23), "");
    EXPECT_EQ(p.console.row(24), first);
    EXPECT_EQ(p.console.row(25), second);
}

// One second passes at the start of every pass, so pass n runs at start-up's end + n + 1 seconds.
TEST_F(MainLoop, WaitingStateEverySixtySecondsAndAKeyRestartsTheClock) {
    std::vector<std::int64_t> backlight_off_at;
    std::vector<int> clears_at;
    int status = run([&](int pass) {
        p.clock.milliseconds += 1000;
        if (pass == 150) p.serial.receive("\x31");  // a visitor key at pass 150
        // The idle rule tells the platform when it can next turn: 60 s after the key.
        if (pass == 151) {
            EXPECT_EQ(p.clock.wake_second, p.clock.base_seconds + (1410 + 151'000) / 1000 + 60);
        }
        if (pass == 260) p.console.keys.push_back(27);
    });
    EXPECT_EQ(status, 0);
    std::string sent;
    for (std::size_t i = 0; i + 1 < p.serial.sent.size(); ++i)
        if (p.serial.sent[i].byte == 0x1B && p.serial.sent[i + 1].byte == 'R')
            backlight_off_at.push_back(p.serial.sent[i].at_ms);
    // Start-up ends at 1410 ms; idle at +60 s and +120 s; the key at pass 150 (start + 151 s)
    // moves the next one to 60 s after it; the last is the closing sequence.
    ASSERT_EQ(backlight_off_at.size(), 4u);
    EXPECT_EQ(backlight_off_at[0], 1410 + 60'000);
    EXPECT_EQ(backlight_off_at[1], 1410 + 120'000);
    EXPECT_EQ(backlight_off_at[2], 1410 + 151'000 + 60'000);
    EXPECT_EQ(p.console.row(1), "Tamburo v\x84ntar..");
}

// Left alone, every pass sleeps as the real library does when nothing waits: until the second
// the loop last asked to be woken by, and a wait with no such second would never end. The
// deadline is known from the first pass on and again after every return to the waiting state.
TEST_F(MainLoop, LeftAloneTheWaitKnowsEachDeadlineAndTheWaitingStateComesEveryMinute) {
    std::vector<std::int64_t> backlight_off_at;
    std::vector<int> blind_waits;
    std::time_t spent = -1;  // the second the last wait ran to: a request is spent once reached
    std::size_t looked = 0;
    int status = run([&](int pass) {
        for (; looked + 1 < p.serial.sent.size(); ++looked)
            if (p.serial.sent[looked].byte == 0x1B && p.serial.sent[looked + 1].byte == 'R')
                backlight_off_at.push_back(p.serial.sent[looked].at_ms);
        if (backlight_off_at.size() == 2 || pass == 1000) {
            p.console.keys.push_back(27);
            return;
        }
        if (p.clock.wake_second <= spent || p.clock.wake_second < 0) {
            blind_waits.push_back(pass);
            p.clock.milliseconds += 1000;  // what the test can do for a wait that never ends
            return;
        }
        spent = p.clock.wake_second;
        p.clock.milliseconds = (p.clock.wake_second - p.clock.base_seconds) * 1000;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(blind_waits.empty()) << "passes that would sleep with no deadline, the first " << blind_waits[0];
    // Start-up ends at 1410 ms, within clock second 1: the minute is up at second 61, 59.6 s
    // later, and again a minute after that.
    std::vector<std::int64_t> expected{61'000, 121'000};
    EXPECT_EQ(backlight_off_at, expected);
}

TEST_F(MainLoop, KeyAfterWaitingStateSwitchesBacklightOnFirstAndOnlyOnce) {
    int status = run([&](int pass) {
        p.clock.milliseconds += 1000;
        if (pass == 61) {
            p.serial.take_sent();
            p.serial.receive("\x31");
        }
        if (pass == 62) p.serial.receive("\x15");
        if (pass == 63) p.console.keys.push_back(27);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(p.serial.take_sent(), "\x1bQ" + lcd_at(3, 1) + "H" + lcd_at(3, 2) + "E" + closing);
}

// An operator's key typed while the visitor's character is sent is left for the operator's poll
// of the same pass.
TEST_F(MainLoop, VisitorKeyAndOperatorKeyInOnePassAreBothHandledVisitorFirst) {
    int tests_after_visitor_bytes = 0;
    p.console.on_idle_kbhit = [&] {
        if (p.serial.sent.back().byte == 'H' && ++tests_after_visitor_bytes == 2) p.console.keys.push_back('x');
    };
    int status = run([&](int pass) {
        if (pass == 0) {
            p.serial.take_sent();
            p.serial.receive("\x31");
        }
        if (pass == 1) {
            EXPECT_EQ(p.console.row(1), "x");
            EXPECT_EQ(p.console.row(2), "h");
            p.console.keys.push_back(27);
        }
    });
    EXPECT_EQ(status, 0);
    std::string sent = p.serial.take_sent();
    auto visitor = sent.find(lcd_at(3, 1) + "H");
    auto reply = sent.find(lcd_at(1, 1) + "X");
    ASSERT_NE(visitor, std::string::npos);
    ASSERT_NE(reply, std::string::npos);
    EXPECT_LT(visitor, reply);
}

struct SourceCase {
    const char* name;
    std::string door_bytes;
    std::string keys;
    int status;
    const char* message;
};

TEST_F(MainLoop, FailureCodesEndTheRunAndNothingCodesAreIgnored) {
    const SourceCase cases[] = {
        {"door byte 6", "\x06", "", 2, "Fel p\x86 externt tangentbord"},
        {"Ctrl+F", "", "\x06", 2, "Fel p\x86 internt tangentbord"},
        {"door byte 5, then ESC", "\x05", "\x05\x1b", 0, "Programmet avbrutet med ESC"},
    };
    for (const SourceCase& c : cases) {
        term = TerminalState{};
        p.serial = FakeAsynch{p.clock};
        std::string printed_before = p.console.printed();
        int status = run([&](int pass) {
            if (pass == 0) {
                p.serial.receive(c.door_bytes);
                p.console.type(c.keys);
            }
            if (pass == 5) p.console.keys.push_back(27);  // only reached if the run went on
        });
        EXPECT_EQ(status, c.status) << c.name;
        std::string printed = p.console.printed().substr(printed_before.size());
        EXPECT_NE(printed.find(std::string("ERROR !\n-------\n") + c.message), std::string::npos) << c.name;
        EXPECT_EQ(count(printed, "ERROR !"), 1u) << c.name;
        EXPECT_TRUE(p.serial.take_sent().ends_with(closing)) << c.name;
        EXPECT_FALSE(p.serial.open) << c.name;
    }
}

// The closing sequence and the drain get the time what is queued needs at the line's speed, with
// 96 bytes more for the driver and the door unit's buffer, plus 250 ms, at most 5 s; a further
// ESC abandons the rest, a line let go drains at once.
TEST_F(MainLoop, CloseOfAHeldLineIsBoundedByTheTimeItsBytesNeed) {
    struct Case {
        const char* name;
        const char* speed;
        int queued;              // bytes in the held queue when ESC is read
        std::int64_t esc_at_ms;  // a further ESC this long into the close; -1 none
        std::int64_t let_go_at_ms;  // XON this long into the close; -1 never
        std::int64_t close_ms;   // how long the close takes
        bool closing_reaches_line;
    };
    const Case cases[] = {
        {"nothing queued", "9600", 0, -1, -1, (5 + 96) * 10'000 / 9600 + 250, false},
        {"1200 bit/s", "1200", 400, -1, -1, (405 + 96) * 10'000 / 1200 + 250, false},
        {"110 bit/s: the limit", "110", 500, -1, -1, 5000, false},
        {"queue full: the closing bytes wait within it", "9600", 512, -1, -1, (517 + 96) * 10'000 / 9600 + 250, false},
        {"a further ESC", "9600", 200, 100, -1, 100, false},
        {"let go", "1200", 400, -1, 50, 50, true},
    };
    for (const Case& c : cases) {
        term = TerminalState{};
        p.serial = FakeAsynch{p.clock};
        p.console.keys.clear();
        write_setup("2\n1\n"s + c.speed + "\nF1\nF2\nF3\nF4\nF5\nF6\nF7\nF8\n\n0\n");
        std::int64_t close_start = -1;
        p.clock.on_delay = [&] {
            if (close_start < 0) return;
            std::int64_t in_close = p.clock.milliseconds - close_start;
            if (c.esc_at_ms >= 0 && in_close == c.esc_at_ms) p.console.keys.push_back(27);
            if (c.let_go_at_ms >= 0 && in_close == c.let_go_at_ms) p.serial.release();
        };
        int status = run([&](int pass) {
            if (pass == 0) {
                p.serial.hold();
                p.serial.output.assign(c.queued, 'q');
                p.serial.take_sent();
                p.console.keys.push_back(27);
                close_start = p.clock.milliseconds;
            }
        });
        EXPECT_EQ(status, 0) << c.name;
        EXPECT_EQ(p.clock.milliseconds - close_start, c.close_ms) << c.name;
        EXPECT_EQ(p.serial.take_sent().ends_with(closing), c.closing_reaches_line) << c.name;
        EXPECT_EQ(p.serial.calls.end()[-2], "flush") << c.name;
        EXPECT_EQ(p.serial.calls.back(), "close") << c.name;
        p.clock.on_delay = nullptr;
    }
}

}  // namespace

namespace {

// The record's lines, their time stamps ("YYYY-MM-DD HH:MM:SS ") taken off.
class ListRecorder : public Recorder {
public:
    void write_line(const char* text) override { lines.push_back(std::string(text).substr(20)); }
    const char* take_problem() override { return ""; }
    std::vector<std::string> lines;
};

TEST_F(MainLoop, TheRecordHasTheWaitingStateAndTheLineGoingAndComingBack) {
    ListRecorder record;
    install_recorder(&record);
    int status = run([&](int pass) {
        p.clock.milliseconds += 1000;
        if (pass == 2) p.serial.receive("\x31\x15");  // keypad h, e
        if (pass == 5) p.serial.open = false;
        if (pass == 8) p.serial.open = true;
        if (pass == 70) p.console.keys.push_back(27);
    });
    install_recorder(nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(record.lines, (std::vector<std::string>{"start tamburo2", "linjen borta: Porten kan inte \x94ppnas",
                                                      "linjen tillbaka", "bes\x94kare: he", "v\x84ntar", "slut"}));
}

}  // namespace
