// The function keys: the clearing common to every extended key, prepared texts, the call signal,
// F9, and F10 with its command and the restart of the link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "terminal/link.h"
#include "terminal/reply_line.h"
#include "terminal/state.h"
#include "terminal/visitor_line.h"
#include "tests/fakes/fakes.h"

using namespace std::string_literals;

namespace {

// Sends function keys through the fake console and compares what reaches the door, the monitor and
// the global term. A press queues an extended key, check_int_kb() reads it and int_char() acts on
// it. Each test starts from the same conversation, whose own bytes are thrown away first, so the
// comparisons cover the key's work alone. The F10 cases also let a fake command rewrite the setup
// file before the link restarts.
const std::string erase_reply_rows = lcd_at(1, 1) + "\x1bK" + lcd_at(2, 1) + "\x1bK";
const std::string clear_display = "\x1bL\x1bJ";
const std::string closing = "\x1bR\x1bi\x0c";
// The s suffix keeps the zero bytes: as a plain C string the text would end after four bytes, at
// the first \x00. The literals are split after \x1b because a hex escape takes in all hex digits
// that follow, so the E or the 1 would become part of it.
const std::string init_sequence =
    "\x1b" "E1\x04\x00\x0e\x01\x0f\x11\x0f\x00"
    "\x1b" "E2\x04\x04\x0a\x11\x1f\x11\x11\x00"
    "\x1b" "E3\x0a\x04\x0a\x11\x1f\x11\x11\x00"
    "\x1b" "11B\x1b" "21C\x1b" "31D\x1b" "41E"
    "\x0c\x1bQ\x1bv"s;

// Scan codes, the second byte of an extended key after its 0. F1 to F10 run without a gap from 59,
// so f1 + 1 is F2 (60) and f1 + 7 is F8 (66).
constexpr std::uint8_t f1 = 59, f2 = 60, f3 = 61, f9 = 67, f10 = 68, up = 72;

// A conversation under way: "hej" from the visitor, "abc" typed in reply, the display lit.
void begin_conversation(FakePlatform& p) {
    p.serial.open = true;
    p.serial.opened_port = 1;
    term.light = 1;
    for (char c : "hej"s) ext_char(static_cast<std::uint8_t>(c));
    for (char c : "abc"s) int_char(static_cast<std::uint8_t>(c));
    p.serial.take_sent();
}

// Row 0 belongs to F1 and row 7 to F8; row 8 holds F10's command. strcpy checks no length, so the
// text and its zero must fit the row.
void set_text(int row, const char* text) { std::strcpy(term.f_str[row], text); }

class FunctionKeys : public ::testing::Test {
protected:
    FunctionKeys() { begin_conversation(p); }
    void press(std::uint8_t scan) {
        p.console.press_extended(scan);
        if (std::uint8_t key = check_int_kb(); key != 5) int_char(key);
    }
    void type(char c) {
        p.console.type(std::string(1, c));
        if (std::uint8_t key = check_int_kb(); key != 5) int_char(key);
    }
    FakePlatform p;
};

TEST(FunctionKeyClearing, WithAndWithoutTheSetupFlag) {
    struct Row {
        const char* what;
        std::uint8_t key;
        int flag;
        std::string bytes, monitor_row1, monitor_row2;
        int ext_buffpek;
    };
    // An unset flag erases just the two reply rows and leaves ext_buffpek at 3, the length of
    // "hej"; a set flag clears the whole display and both lines. The arrow key shows no text of
    // its own, so its rows test the clearing alone.
    const Row rows[] = {
        {"F2 keeps the visitor's text", f2, 0, erase_reply_rows + lcd_at(1, 1) + "TEXT TWO", "Text two", "hej", 3},
        {"F2 with the flag clears it", f2, 1, clear_display + lcd_at(1, 1) + "TEXT TWO", "Text two", "", 0},
        {"an arrow key clears the reply only", up, 0, erase_reply_rows, "", "hej", 3},
        {"an arrow key with the flag clears both", up, 1, clear_display, "", "", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FakePlatform fresh;
        begin_conversation(fresh);
        set_text(1, "Text two");
        term.clean_flag_onFxx = static_cast<std::int16_t>(r.flag);
        fresh.console.press_extended(r.key);
        int_char(check_int_kb());
        EXPECT_EQ(fresh.serial.take_sent(), r.bytes);
        EXPECT_EQ(fresh.console.row(1), r.monitor_row1);
        EXPECT_EQ(fresh.console.row(2), r.monitor_row2);
        EXPECT_EQ(term.ext_buffpek, r.ext_buffpek);
        EXPECT_EQ(term.int_buffpek, 0);
        EXPECT_EQ(term.int_clean_flag, 1);
    }
}

TEST_F(FunctionKeys, F2ToF8ShowTheirOwnRows) {
    struct Row {
        const char* text;
        std::string display;
    };
    const Row rows[] = {
        {"Kommer strax", "KOMMER STRAX"}, {"V\x84nta", "V\x03NTA"}, {"G\x86 till porten", "G\x02 TILL PORTEN"},
        {"", ""}, {"St\x84ngt", "ST\x03NGT"}, {"L\x84mna paket", "L\x03MNA PAKET"}, {"Ring 2", "RING 2"},
    };
    for (int row = 1; row <= 7; ++row) set_text(row, rows[row - 1].text);
    for (int row = 1; row <= 7; ++row) {
        SCOPED_TRACE(row);
        press(static_cast<std::uint8_t>(f1 + row));
        EXPECT_EQ(p.console.row(1), rows[row - 1].text);
        EXPECT_EQ(p.serial.take_sent(), erase_reply_rows + lcd_at(1, 1) + rows[row - 1].display);
    }
}

TEST_F(FunctionKeys, ALetterAfterAPreparedTextStartsANewReply) {
    set_text(2, "Jag kommer");
    press(f3);
    p.serial.take_sent();
    type('a');
    EXPECT_EQ(p.serial.take_sent(), erase_reply_rows + lcd_at(1, 1) + "A");
    EXPECT_EQ(p.console.row(1), "a");
    EXPECT_EQ(term.int_buffpek, 1);
}

TEST_F(FunctionKeys, F1RingsAndFlashesThenShowsItsText) {
    set_text(0, "Ring");
    std::string monitor_during_signal;
    // Runs inside the first 300 ms pause and records monitor row 1 then: the operator sees the
    // text before the signal ends, while the door gets it last.
    p.clock.on_delay = [&] {
        if (monitor_during_signal.empty()) monitor_during_signal = p.console.row(1);
    };
    const std::size_t first = p.serial.sent.size();
    press(f1);
    EXPECT_EQ(monitor_during_signal, "Ring");
    // The clock has already moved on by eight pauses of 300 ms, so the press began 2400 ms before
    // the present time.
    const std::int64_t start = p.clock.milliseconds - 2400;
    struct Step {
        std::string bytes;
        std::int64_t at;
    };
    // Bells go out at 0, 300, 600 and 900 ms. At 900 the bell follows ESC Q, where the earlier
    // steps send it first, so the order of bytes is checked as well as their times.
    const Step steps[] = {
        {erase_reply_rows, 0},   {"\x07\x1bR", 0},    {"\x07\x1bQ", 300}, {"\x07\x1bR", 600},
        {"\x1bQ\x07", 900},      {"\x1bR", 1200},     {"\x1bQ", 1500},    {"\x1bR", 1800},
        {"\x1bQ", 2100},         {lcd_at(1, 1) + "RING", 2400},
    };
    std::size_t i = first;
    for (const Step& s : steps) {
        for (char b : s.bytes) {
            ASSERT_LT(i, p.serial.sent.size());
            EXPECT_EQ(p.serial.sent[i].byte, static_cast<std::uint8_t>(b)) << "byte " << i - first;
            EXPECT_EQ(p.serial.sent[i].at_ms - start, s.at) << "byte " << i - first;
            ++i;
        }
    }
    EXPECT_EQ(i, p.serial.sent.size());
    // Round brackets give eight elements of 300; braces would give the two elements 8 and 300.
    EXPECT_EQ(p.clock.delays, std::vector<unsigned>(8, 300));
    EXPECT_EQ(term.light, 1);
}

TEST_F(FunctionKeys, F1WithAnEmptyRowStillGivesTheWholeSignal) {
    press(f1);
    const std::string sent = p.serial.take_sent();
    EXPECT_EQ(sent, erase_reply_rows + "\x07\x1bR\x07\x1bQ\x07\x1bR\x1bQ\x07\x1bR\x1bQ\x1bR\x1bQ" + lcd_at(1, 1));
    EXPECT_EQ(p.console.row(1), "");
}

TEST_F(FunctionKeys, F9ClearsBothScreensAndBothLines) {
    press(f9);
    EXPECT_EQ(p.serial.take_sent(), erase_reply_rows + clear_display);
    for (int y = 1; y <= 25; ++y) EXPECT_EQ(p.console.row(y), "") << "row " << y;
    EXPECT_EQ(term.ext_buffpek, 0);
    EXPECT_EQ(term.int_buffpek, 0);
}

TEST_F(FunctionKeys, F10WithoutACommandShowsTheFaultForFourSeconds) {
    std::string shown;
    // The fault is gone from the monitor when press() returns, so all 25 rows are copied during
    // the pause. Joining them with newlines lets one search check that the three lines stand on
    // adjacent rows.
    p.clock.on_delay = [&] {
        for (int y = 1; y <= 25; ++y) shown += p.console.row(y) + "\n";
    };
    press(f10);
    EXPECT_NE(shown.find("ERROR !\n-------\nFEL !!  F10 ej definierad\n"), std::string::npos) << shown;
    EXPECT_EQ(p.clock.delays, std::vector<unsigned>{4000});
    for (int y = 1; y <= 25; ++y) EXPECT_EQ(p.console.row(y), "") << "row " << y;
    // The link stays as it was, and the visitor's text is still on the door display.
    EXPECT_EQ(p.serial.take_sent(), erase_reply_rows);
    EXPECT_TRUE(p.serial.open);
    EXPECT_EQ(term.ext_buffpek, 3);
    EXPECT_TRUE(p.console.commands.empty());
}

// F10 runs its command in a directory of its own, where the command can rewrite setup.dat.
class F10Command : public FunctionKeys {
protected:
    void SetUp() override {
        set_text(8, "edit setup.dat");
        // Reads next_setup when the command runs, so a test can still change the text after
        // SetUp().
        p.console.on_command = [this](const std::string&) { write_setup(next_setup); };
    }
    void write_setup(const std::string& text) { dir_.write("setup.dat", text); }

    // What the command leaves behind: 2400 bit/s, new texts, the clearing flag on.
    std::string next_setup = "2\r\n1\r\n2400\r\nNy F1\r\nNy F2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\nedit\r\n1\r\n";
    ScratchDir dir_{true};
};

TEST_F(F10Command, RunsTheCommandAndRestartsTheLinkAtTheNewSpeed) {
    init_comport();
    p.serial.calls.clear();
    press(f10);
    EXPECT_EQ(p.console.commands, std::vector<std::string>{"edit setup.dat"});
    // The old link must be flushed and closed before the port is set up again. The 5 in the init
    // call is the speed code for the 2400 bit/s in the new file.
    EXPECT_EQ(p.serial.calls, (std::vector<std::string>{"flush", "close", "init 1 5 0 0 3", "open 1 512 512",
                                                        "setop 1 5 1"}));
    EXPECT_EQ(p.serial.speed_code, 5);
    EXPECT_TRUE(p.serial.open);
    // The old link's last bytes, then the new one's first, as at start-up.
    EXPECT_EQ(p.serial.take_sent(), erase_reply_rows + clear_display + closing + init_sequence + clear_display);
    EXPECT_EQ(p.clock.delays.front(), 100u);
    EXPECT_EQ(p.console.row(1), "Tamburo v\x84ntar..");
    EXPECT_EQ(p.console.row(25), "");
    EXPECT_EQ(term.int_clean_flag, 1);
    EXPECT_EQ(term.int_buffpek, 0);
    EXPECT_EQ(term.ext_buffpek, 0);
    EXPECT_EQ(term.light, 1);
    EXPECT_EQ(term.clean_flag_onFxx, 1);
    EXPECT_STREQ(term.f_str[1], "Ny F2");
}

TEST_F(F10Command, ARowOfSpacesIsACommand) {
    set_text(8, "   ");
    press(f10);
    EXPECT_EQ(p.console.commands, std::vector<std::string>{"   "});
    EXPECT_EQ(p.console.printed().find("F10 ej definierad"), std::string::npos);
}

TEST_F(F10Command, APortThatWillNotReopenIsExplainedUnderTheWaitingText) {
    // Replaces the hook from SetUp(), so it has to write the setup file itself. The refusal starts
    // only when the command runs, while the port is still open from before.
    p.console.on_command = [this](const std::string&) {
        write_setup(next_setup);
        p.serial.refuse_open = true;
    };
    press(f10);
    EXPECT_EQ(p.console.row(1), "Tamburo v\x84ntar..");
    EXPECT_EQ(p.console.row(25), p.serial.problem_text);
    EXPECT_FALSE(p.serial.open);
}

TEST_F(F10Command, AFaultySetupFileAfterTheCommandEndsTheProgramWithStatus1) {
    next_setup = "3\n1\n9600\n1\n2\n3\n4\n5\n6\n7\n8\n\n0\n";
    // The press runs in a child process, so exit() ends that child and the other tests go on. The
    // empty pattern accepts any error output.
    EXPECT_EXIT(press(f10), ::testing::ExitedWithCode(1), "");
}

}  // namespace
