// The operator's side: the key poll with its pass-through and full-line rules, and the reply line.
#include <gtest/gtest.h>

#include <string>

#include "terminal/monitor.h"
#include "terminal/reply_line.h"
#include "terminal/state.h"
#include "tests/fakes/fakes.h"
#include "tests/unit/terminal/line_window_cases.h"

namespace {

// Feeds keys to the fake console, polls them with check_int_kb() and passes the result to
// int_char(), then checks the door's bytes, monitor row 1 and the global term. The two routines
// work together through flags in term: Enter, ESC and the function keys leave int_clean_flag set,
// and the next key handled clears the old reply before it acts. The typing helpers queue and poll
// one key at a time.
const std::string erase_reply_rows = lcd_at(1, 1) + "\x1bK" + lcd_at(2, 1) + "\x1bK";

class ReplySide : public ::testing::Test {
protected:
    ReplySide() {
        p.serial.open = true;
        p.serial.opened_port = 1;
    }
    // Keys one at a time, as an operator types them: a key already waiting while the display
    // is being written is taken by the output routine, not by the poll.
    void type(const std::string& keys) {
        for (char k : keys) {
            p.console.type(std::string(1, k));
            poll();
        }
    }
    void press_extended(std::uint8_t scan) {
        p.console.press_extended(scan);
        poll();
    }
    void poll() {
        // 5 stands for no key as well as for a dropped or swallowed one, so int_char() never sees
        // those.
        if (std::uint8_t key = check_int_kb(); key != 5) int_char(key);
    }
    void type_reply(int length) {
        type(line_cases::text.substr(0, length));
        p.serial.take_sent();
    }
    FakePlatform p;
};

TEST_F(ReplySide, PollResults) {
    struct Row {
        const char* what;
        std::vector<int> keys;
        int buffpek, clean_flag;  // before the poll
        int result, extended, clean_flag_after;
    };
    // At 79 characters 'a' gives 5, but with a clear pending the same 'a' passes, because the line
    // will be emptied before it is stored. The pair 0, 59 is F1 while a lone 59 is a semicolon;
    // both polls return 59, and only term.extended tells them apart.
    const Row rows[] = {
        {"no key", {}, 0, 0, 5, 0, 0},
        {"a letter", {'a'}, 0, 0, 'a', 0, 0},
        {"Ctrl+E looks like nothing", {5}, 0, 0, 5, 0, 0},
        {"Ctrl+F is handed on", {6}, 0, 0, 6, 0, 0},
        {"Ctrl+G, the door's bell, is read and dropped", {7}, 0, 0, 5, 0, 0},
        {"Ctrl+A, a user character of the door's, is read and dropped", {1}, 0, 1, 5, 0, 1},
        {"Tab is read and dropped", {9}, 3, 0, 5, 0, 0},
        {"Ctrl+Z is read and dropped", {26}, 3, 0, 5, 0, 0},
        {"Ctrl+\\ is read and dropped", {28}, 3, 0, 5, 0, 0},
        {"Ctrl+@ is an extended key", {0, 3}, 3, 0, 3, 1, 0},
        {"ESC finishes the reply", {27}, 3, 0, 27, 0, 1},
        {"F1", {0, 59}, 3, 0, 59, 1, 1},
        {"F10", {0, 68}, 3, 0, 68, 1, 1},
        {"semicolon has F1's code but is a character", {';'}, 3, 0, ';', 0, 0},
        {"capital D has F10's code but is a character", {'D'}, 3, 0, 'D', 0, 0},
        {"an arrow key", {0, 72}, 3, 0, 72, 1, 0},
        {"full line: a letter is swallowed", {'a'}, 79, 0, 5, 0, 0},
        {"full line: an arrow key is swallowed", {0, 72}, 79, 0, 5, 1, 0},
        {"full line: semicolon is swallowed", {';'}, 79, 0, 5, 0, 0},
        {"full line: Ctrl+F is swallowed", {6}, 79, 0, 5, 0, 0},
        {"full line: backspace", {8}, 79, 0, 8, 0, 0},
        {"full line: Enter", {13}, 79, 0, 13, 0, 0},
        {"full line: ESC", {27}, 79, 0, 27, 0, 1},
        {"full line: F1", {0, 59}, 79, 0, 59, 1, 1},
        {"full line with a clear pending: a letter", {'a'}, 79, 1, 'a', 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Rows must not inherit flags from each other, since the poll itself sets extended and can
        // set int_clean_flag.
        term = TerminalState{};
        term.extended = 1;  // from an earlier poll: every poll sets it afresh
        term.int_buffpek = static_cast<std::int16_t>(r.buffpek);
        term.int_clean_flag = static_cast<std::int16_t>(r.clean_flag);
        p.console.keys.assign(r.keys.begin(), r.keys.end());
        EXPECT_EQ(check_int_kb(), r.result);
        EXPECT_EQ(term.extended, r.extended);
        EXPECT_EQ(term.int_clean_flag, r.clean_flag_after);
        EXPECT_TRUE(p.console.keys.empty()) << "the whole key is read";
    }
}

TEST_F(ReplySide, TypedReplyGoesToMonitorRow1AndEachCharacterToItsOwnCell) {
    type("Hej d\x86");
    EXPECT_EQ(p.console.row(1), "Hej d\x86");
    EXPECT_EQ(p.serial.take_sent(), lcd_at(1, 1) + "H" + lcd_at(1, 2) + "E" + lcd_at(1, 3) + "J" +
                                        lcd_at(1, 4) + " " + lcd_at(1, 5) + "D" + lcd_at(1, 6) + "\x02");
    EXPECT_EQ(term.int_buffpek, 6);
}

TEST_F(ReplySide, FirstKeyAfterStartUpClearsTheWaitingTextFirst) {
    print_monitor_string(1, 1, "Tamburo v\x84ntar..");
    term.int_clean_flag = 1;
    type("x");
    EXPECT_EQ(p.console.row(1), "x");
    EXPECT_EQ(p.serial.take_sent(), erase_reply_rows + lcd_at(1, 1) + "X");
    EXPECT_EQ(term.int_clean_flag, 0);
}

TEST_F(ReplySide, EnterFinishesTheReplyAndTheNextKeyStartsANewOne) {
    type_reply(3);
    type("\r");
    // Nothing is sent, as each character went out when it was typed; Enter just marks the reply as
    // finished and leaves it readable until the next key.
    EXPECT_EQ(p.serial.take_sent(), "");
    EXPECT_EQ(p.console.row(1), "ABC");
    EXPECT_EQ(term.int_clean_flag, 1);
    type("z");
    EXPECT_EQ(p.serial.take_sent(), erase_reply_rows + lcd_at(1, 1) + "Z");
    EXPECT_EQ(p.console.row(1), "z");
    EXPECT_EQ(term.int_buffpek, 1);
}

TEST_F(ReplySide, EnterWithAClearPendingClearsAndLeavesItPending) {
    type_reply(3);
    term.int_clean_flag = 1;
    type("\r");
    EXPECT_EQ(p.serial.take_sent(), erase_reply_rows);
    EXPECT_EQ(p.console.row(1), "");
    EXPECT_EQ(term.int_buffpek, 0);
    // The pending clear is used up first and Enter then sets the flag again, so it ends at 1
    // although the line was cleared.
    EXPECT_EQ(term.int_clean_flag, 1);
}

TEST_F(ReplySide, BackspaceAfterAClearWorksOnTheEmptiedLine) {
    type_reply(5);
    term.int_clean_flag = 1;
    type("\b");
    // The last ESC K is the backspace's own: on an empty line it still erases from column 1, and
    // the length stays 0 instead of going negative.
    EXPECT_EQ(p.serial.take_sent(), erase_reply_rows + lcd_at(1, 1) + "\x1bK");
    EXPECT_EQ(term.int_buffpek, 0);
}

TEST_F(ReplySide, FullReplySwallowsLettersUntilEnterThenStartsAgain) {
    type_reply(79);
    // The poll gives 5 for this key, so neither the line nor the door changes. Enter still passes
    // at 79 and lets the next q start a new reply.
    type("q");
    EXPECT_EQ(p.serial.take_sent(), "");
    EXPECT_EQ(term.int_buffpek, 79);
    type("\rq");
    EXPECT_EQ(p.serial.take_sent(), erase_reply_rows + lcd_at(1, 1) + "Q");
    EXPECT_EQ(p.console.row(1), "q");
}

TEST_F(ReplySide, AnExtendedKeyIsHandedToTheFunctionKeys) {
    type_reply(3);
    // 72 is also the code of a capital H, so an H in the output would mean that term.extended was
    // ignored.
    press_extended(72);  // up arrow: clears the reply, nothing more
    EXPECT_EQ(p.serial.take_sent(), erase_reply_rows);
    EXPECT_EQ(p.console.row(1), "");
    EXPECT_EQ(term.int_buffpek, 0);
    EXPECT_EQ(term.int_clean_flag, 1);
}

}  // namespace
