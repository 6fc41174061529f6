// The resident program's terminal variants against the fakes: the polled BIOS link, the
// upper-case keypad, keys by scan code, the lower-case echo and its own function keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "resident/resident_terminal.h"
#include "terminal/keypad_table.h"
#include "terminal/lcd.h"
#include "terminal/state.h"
#include "tests/fakes/resident_fakes.h"
#include "tests/unit/terminal/line_window_cases.h"

using namespace std::string_literals;

namespace {

// These bytes precede a reply that starts afresh because int_clean_flag is 1. Each of the two
// reply rows gets its own cursor move and ESC K, so the cursor has to be placed again before the
// first letter.
const std::string erase_reply_rows = lcd_at(1, 1) + "\x1bK" + lcd_at(2, 1) + "\x1bK";
const std::string clear_display = "\x1bL\x1bJ";

// The line buffers, flags and port live in the global term, while p stands in for console,
// keyboard, clock and BIOS. The body of the constructor runs after p is built, so the port is set
// last.
struct Resident : ::testing::Test {
    Resident() { term.port = 0; }
    FakeResidentPlatform p;

    // Stores the characters through ext_char directly, so they skip the keypad table, and throws
    // away the display bytes they cause. A test that calls this then sees only what its own keys
    // send.
    void fill_visitor_line(int length) {
        for (int i = 0; i < length; ++i) ext_char(static_cast<std::uint8_t>(line_cases::text[i]));
        p.bios.take_sent();
    }
    // One keyboard poll and what the loop then does with an ordinary key.
    std::uint8_t key(Key k) {
        p.keyboard.press(k);
        char ch = 0;
        std::uint8_t code = check_int_kb(&ch);
        // Only what the poll lets through reaches int_char: no key, ESC and the scan codes 59 to
        // 68 (F1 to F10) stay out. An arrow key does get there, with character 0, so int_char
        // itself has to refuse it.
        if (code != resident_nothing && code != scan_esc && (code < scan_f1 || code > scan_f10)) int_char(static_cast<std::uint8_t>(ch));
        return code;
    }
};

TEST_F(Resident, SendWaitsForAnIdleTransmitterAndGivesUpAfter1001StatusReads) {
    // One status read is enough when the transmitter is idle. The letter 0x84 leaves as the
    // display's own code 3, so the bytes sent can differ from the bytes stored.
    EXPECT_EQ(serial_out(0x84), 0);
    EXPECT_EQ(p.bios.status_reads, 1);
    EXPECT_EQ(p.bios.take_sent(), "\x03") << "the letters are translated as the foreground's";

    p.bios.transmitter_idle = false;
    p.bios.status_reads = 0;
    EXPECT_EQ(serial_out('A'), 254);
    EXPECT_EQ(p.bios.status_reads, 1001);
    EXPECT_EQ(p.bios.take_sent(), "") << "the byte is lost";
    EXPECT_TRUE(p.clock.delays.empty()) << "the reads follow each other without a pause";

    // A text stops at its first failure; a placed character does not upper-case.
    p.bios.status_reads = 0;
    EXPECT_EQ(print_lcd_string(1, 1, "abc"), 254);
    // That is 4004 reads: four bytes were tried and each used up its full 1001. One byte's failure
    // therefore does not by itself hold back the bytes after it.
    EXPECT_EQ(p.bios.status_reads, 4 * 1001);
    p.bios.transmitter_idle = true;
    EXPECT_EQ(print_lcd_char(1, 1, 'a'), 0);
    EXPECT_EQ(p.bios.take_sent(), lcd_at(1, 1) + "a");
}

TEST_F(Resident, DoorPollTakesOneByteThroughTheUpperCaseTable) {
    struct Row {
        const char* what;
        int line_length;
        std::string bytes;
        std::uint8_t result;
    };
    // The result 253 covers three cases that the caller cannot tell apart: nothing waiting, a
    // received 253, and a letter dropped because the line is full. With 79 characters stored, of
    // these keys only keypad 13 still gets through, as the erase code 8.
    const Row rows[] = {
        {"nothing waiting", 0, "", 253},
        {"keypad 1 is H", 0, "\x31", 'H'},
        {"keypad 21 is E", 0, "\x15", 'E'},
        {"keypad 8 is the capital \x99", 0, "\x08", 0x99},
        {"keypad 65 is the capital \x8e", 0, "\x41", 0x8E},
        {"keypad 90 is the capital \x8f", 0, "\x5a", 0x8F},
        {"keypad 13 erases", 0, "\x0d", 8},
        {"an unlisted byte comes as it is", 0, "\x61", 0x61},
        {"XOFF is an ordinary byte", 0, "\x13", 0x13},
        {"XON is an ordinary byte", 0, "\x11", 0x11},
        {"a received 253 is no key", 0, "\xfd", 253},
        {"a received 254 is the failure code", 0, "\xfe", 254},
        {"a byte from 128 up passes", 0, "\x80", 0x80},
        {"a full line still erases", 79, "\x0d", 8},
        {"a full line drops the letter \x99", 79, "\x08", 253},
        {"a full line drops H", 79, "\x31", 253},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Setting the count alone is enough to make the line full; the poll goes by ext_buffpek
        // and the buffer's contents do not matter here.
        term.ext_buffpek = static_cast<std::int16_t>(r.line_length);
        // The spare byte of the row before is still waiting and would otherwise be read as this
        // row's key.
        p.bios.input.clear();
        // The extra 0x31 shows that a poll takes one byte and no more. A dropped letter must be
        // taken as well, or it would block every key behind it.
        if (!r.bytes.empty()) p.bios.receive(r.bytes + "\x31");
        EXPECT_EQ(check_ext_kb(), r.result);
        EXPECT_EQ(p.bios.input.size(), r.bytes.empty() ? 0u : 1u) << "exactly one byte taken";
    }
    EXPECT_EQ(p.console.printed(), "") << "no error, no message";
}

TEST_F(Resident, ReceiveErrorPrintsItsMessageWhereTheCursorIsAndTheWaitingByteStillCounts) {
    struct Row {
        unsigned errors;
        int line_length;
        std::string bytes;
        std::uint8_t result;
        int blanks;
    };
    // The blanks are the padding printed ahead of the message: 36 with 0 or 78 characters in the
    // visitor line, 37 with 79. The last row sets two error bits at once and still expects a
    // single message.
    const Row rows[] = {
        {bios_overrun_error, 0, "\x31", 'H', 36},
        {bios_parity_error, 78, "", 253, 36},
        {bios_framing_error | bios_overrun_error, 79, "\x0d", 8, 37},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.errors);
        FakeResidentPlatform fresh;
        term.port = 0;
        fresh.console.gotoxy(5, 10);
        term.ext_buffpek = static_cast<std::int16_t>(r.line_length);
        fresh.bios.line_errors = r.errors;
        fresh.bios.receive(r.bytes);
        EXPECT_EQ(check_ext_kb(), r.result);
        EXPECT_EQ(fresh.console.printed(), std::string(r.blanks, ' ') + "\x99verf\x94ringsfel \n\n");
        // The cursor stood at column 5, so four untouched columns come before the padding; with 36
        // blanks the text starts at column 41.
        EXPECT_EQ(fresh.console.row(10), std::string(4 + r.blanks, ' ') + "\x99verf\x94ringsfel");
        EXPECT_EQ(check_ext_kb(), 253);
        // The message is 14 characters, a space and two line feeds, 17 in all. The size is
        // unchanged after the second poll, which finds neither an error nor a byte.
        EXPECT_EQ(fresh.console.printed().size(), r.blanks + 17u) << "once for each status read that finds it";
    }
}

TEST_F(Resident, VisitorKeysHEJAreCapitalsInTheLineAndOnTheDisplayAndSmallOnTheMonitor) {
    // The s suffix matters: a loop over the plain literal would also run over its closing zero
    // byte and send that as a sixth key.
    for (char c : "\x31\x15\x33\x5a\x61"s) {
        p.bios.receive(std::string(1, c));
        ext_char(check_ext_kb());
    }
    // The literal is split because a hex escape takes every hex digit that follows, so the letter
    // a would become part of it.
    EXPECT_EQ(std::string(term.ext_buff, 5), "HEJ\x8f" "a");
    EXPECT_EQ(p.console.row(2), "hej\x8f" "a") << "A to Z lower, \x8f as it is";
    // The line holds 0x8F but the display gets code 2. The translation happens on sending, so the
    // buffer keeps the character the monitor can show.
    EXPECT_EQ(p.bios.take_sent(), lcd_at(3, 1) + "H" + lcd_at(3, 2) + "E" + lcd_at(3, 3) + "J" + lcd_at(3, 4) + "\x02" +
                                      lcd_at(3, 5) + "a");
}

TEST_F(Resident, BothLinesKeepTheirWindowOnTheDisplay) {
    for (const line_cases::Case& c : line_cases::cases) {
        SCOPED_TRACE(c.what);
        for (bool visitor : {true, false}) {
            SCOPED_TRACE(visitor ? "visitor line" : "reply line");
            FakeResidentPlatform fresh;
            term.port = 0;
            for (int i = 0; i < c.before; ++i) {
                auto ch = static_cast<std::uint8_t>(line_cases::text[i]);
                // The flag is cleared before each reply character, since a set flag would make
                // int_char erase the rows and start the line again instead of adding to it. The
                // visitor line has no such step.
                visitor ? ext_char(ch) : (term.int_clean_flag = 0, int_char(ch));
            }
            fresh.bios.take_sent();
            auto ch = static_cast<std::uint8_t>(c.backspace ? 8 : line_cases::text[c.before]);
            visitor ? ext_char(ch) : int_char(ch);
            // The visitor line has its window on display rows 3 and 4 and the reply on rows 1 and
            // 2, so the same case serves both with just the first row changed.
            EXPECT_EQ(fresh.bios.take_sent(), line_cases::expected_bytes(c, visitor ? 3 : 1));
            EXPECT_EQ(visitor ? term.ext_buffpek : term.int_buffpek, line_cases::length_after(c));
        }
    }
}

TEST_F(Resident, AFullVisitorLineTakesOnlyTheEraseCode) {
    fill_visitor_line(79);
    p.bios.receive("\x08\x0d");
    EXPECT_EQ(check_ext_kb(), 253) << "keypad 8 is the letter \x99, dropped";
    const std::uint8_t erase = check_ext_kb();
    ASSERT_EQ(erase, 8);
    ext_char(erase);
    EXPECT_EQ(term.ext_buffpek, 78);
    std::string window;
    // With 78 characters left, the 40 places show indexes 38 to 77. For example, i = 0 puts
    // text[38] at row 3, column 1; i = 20 puts text[58] at row 4, column 1; i = 39 puts text[77]
    // at row 4, column 20.
    for (int i = 0; i < 40; ++i) window += lcd_at(3 + i / 20, i % 20 + 1) + line_cases::text[38 + i];
    EXPECT_EQ(p.bios.take_sent(), window) << "characters 39 to 78 on display rows 3 and 4";
    EXPECT_EQ(p.console.row(2).size(), 78u);
}

TEST_F(Resident, OperatorTypesHejDaSmallOnTheMonitorCapitalsOnTheDisplay) {
    // The set flag marks the earlier reply as finished, which is why the expected bytes begin with
    // the erased rows, once, ahead of the H.
    term.int_clean_flag = 1;
    for (char c : "Hej d\x86"s) EXPECT_EQ(key(Key{static_cast<std::uint8_t>(c), swedish_scan_code(static_cast<std::uint8_t>(c))}),
                                          swedish_scan_code(static_cast<std::uint8_t>(c)));
    EXPECT_EQ(p.console.row(1), "hej d\x86");
    EXPECT_EQ(std::string(term.int_buff, 6), "HEJ D\x86") << "toupper leaves \x86 alone";
    EXPECT_EQ(p.bios.take_sent(), erase_reply_rows + lcd_at(1, 1) + "H" + lcd_at(1, 2) + "E" + lcd_at(1, 3) + "J" +
                                      lcd_at(1, 4) + " " + lcd_at(1, 5) + "D" + lcd_at(1, 6) + "\x02");
}

TEST_F(Resident, KeyboardPollDecidesByScanCode) {
    struct Row {
        const char* what;
        Key key;
        int reply_length;
        int clean_flag;
        std::uint8_t result;
        int extended;
        int clean_after;
    };
    // Characters and scan codes share numbers: a semicolon is character 59, F1's scan code, and A
    // is character 65, F7's. Deciding by character would turn typed text into function keys. On a
    // full line Backspace and Enter must still pass, or the operator could neither correct nor
    // finish it; a letter passes only if the flag is set, because it then starts a new line.
    const Row rows[] = {
        {"ESC", key_escape, 10, 0, 1, 0, 1},
        {"F1", key_f(1), 10, 0, 59, 1, 0},
        {"F10 on a full line", key_f(10), 79, 0, 68, 1, 0},
        {"Backspace on a full line", key_erase, 79, 0, 14, 0, 0},
        {"Enter on a full line", key_return, 79, 0, 28, 0, 0},
        {"Ctrl+Backspace on a full line", Key{127, 14}, 79, 0, 14, 0, 0},
        {"Ctrl+[ is no ESC, and no text", Key{27, 0x1A}, 10, 0, 253, 0, 0},
        {"Ctrl+Z does nothing", Key{26, 0x2C}, 10, 0, 253, 0, 0},
        {"Ctrl+G, the door's bell, does nothing", Key{7, 0x22}, 10, 0, 253, 0, 0},
        {"Ctrl+F is no text either", Key{6, 0x21}, 10, 1, 253, 0, 1},
        {"Tab does nothing", Key{9, 0x0F}, 10, 0, 253, 0, 0},
        {"a semicolon is no F1", Key{';', 0x33}, 10, 0, 0x33, 0, 0},
        {"the capital A is no F7", Key{'A', 0x1E}, 10, 0, 0x1E, 0, 0},
        {"an arrow key while there is room", Key{0, 72}, 10, 0, 72, 1, 0},
        {"an Alt key while there is room", Key{0, 0x78}, 10, 0, 0x78, 1, 0},
        {"a letter on a full line is refused", Key{'x', 0x2D}, 79, 0, 253, 0, 0},
        {"an arrow on a full line is refused", Key{0, 72}, 79, 0, 253, 1, 0},
        {"a letter on a full, finished line", Key{'x', 0x2D}, 79, 1, 0x2D, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        term.int_buffpek = static_cast<std::int16_t>(r.reply_length);
        term.int_clean_flag = static_cast<std::int16_t>(r.clean_flag);
        p.keyboard.press(r.key);
        // The question mark shows whether the poll wrote to ch. It does so for every key in the
        // table, but leaves ch alone when there is no key, so a caller has to give it a value
        // beforehand.
        char ch = '?';
        EXPECT_EQ(check_int_kb(&ch), r.result);
        EXPECT_EQ(static_cast<std::uint8_t>(ch), r.key.ch) << "the character is handed back, refused or not";
        EXPECT_EQ(term.extended, r.extended);
        EXPECT_EQ(term.int_clean_flag, r.clean_after);
        // A refused key is also removed from the queue, so it cannot come back at the next poll.
        EXPECT_TRUE(p.keyboard.keys.empty());
    }
    // A leftover 1 is planted here to show that a poll without a key resets extended, so the value
    // belongs to the latest poll alone.
    term.extended = 1;
    char ch = '?';
    EXPECT_EQ(check_int_kb(&ch), 253) << "no key";
    EXPECT_EQ(term.extended, 0);
    EXPECT_EQ(ch, '?');
}

TEST_F(Resident, KeysWithoutACharacterAreNotStoredAndTheLineNeverTakesAnEightieth) {
    term.int_clean_flag = 1;
    key(Key{'a', 0x1E});
    p.bios.take_sent();
    EXPECT_EQ(key(Key{0, 72}), 72);
    EXPECT_EQ(key(Key{0, 0x54}), 0x54) << "Shift+F1";
    EXPECT_EQ(term.int_buffpek, 1);
    EXPECT_EQ(p.console.row(1), "a");
    EXPECT_EQ(p.bios.take_sent(), "");

    // Control characters are no text: the door would take them for its commands. Ctrl+Enter
    // passes the poll with Enter's scan code, and is still not stored.
    for (Key control : {Key{27, 0x1A}, Key{1, 0x1E}, Key{10, 28}}) key(control);
    EXPECT_EQ(term.int_buffpek, 1);
    EXPECT_EQ(p.console.row(1), "a");
    EXPECT_EQ(p.bios.take_sent(), "");

    // The a is already stored, so 78 more letters bring the line to its limit of 79.
    for (int i = 1; i < 79; ++i) key(Key{'b', 0x30});
    ASSERT_EQ(term.int_buffpek, 79);
    p.bios.take_sent();
    // The poll passes this by scan code 14, the same as Backspace, but the character is 127 and
    // not the erase code. The refusal therefore has to come from int_char, which judges the
    // character.
    EXPECT_EQ(key(Key{127, 14}), 14) << "Ctrl+Backspace passes the poll";
    EXPECT_EQ(key(Key{10, 28}), 28) << "and so does Ctrl+Enter";
    EXPECT_EQ(term.int_buffpek, 79) << "but neither is stored";
    EXPECT_EQ(p.bios.take_sent(), "");
    EXPECT_EQ(key(key_erase), 14);
    EXPECT_EQ(term.int_buffpek, 78);
    EXPECT_EQ(key(key_return), 28);
    EXPECT_EQ(term.int_clean_flag, 1);
    p.bios.take_sent();
    key(Key{'c', 0x2E});
    EXPECT_EQ(p.bios.take_sent(), erase_reply_rows + lcd_at(1, 1) + "C") << "Enter finished it; the next key starts anew";
}

TEST_F(Resident, FunctionKeysClearByTheirOwnRule) {
    std::strcpy(term.f_str[1], "Kom in");
    struct Row {
        const char* what;
        std::uint8_t scan;
        int clean_flag;
        int clean_on_fxx;
        std::string sent;
        bool visitor_kept;
    };
    // The two flags work separately: int_clean_flag erases only the reply rows, clean_flag_onFxx
    // clears the whole display and the visitor line with it. When both are set the order of the
    // bytes is fixed, and the key's text comes last.
    const Row rows[] = {
        {"F2 on a half-typed reply writes over it", 60, 0, 0, lcd_at(1, 1) + "KOM IN", true},
        {"F2 on a finished reply erases the reply rows first", 60, 1, 0, erase_reply_rows + lcd_at(1, 1) + "KOM IN", true},
        {"F2 with the flag clears the display too", 60, 0, 1, clear_display + lcd_at(1, 1) + "KOM IN", false},
        {"both clearings, the rows first", 60, 1, 1, erase_reply_rows + clear_display + lcd_at(1, 1) + "KOM IN", false},
        {"F10 does nothing beyond the clearing", 68, 0, 0, "", true},
        {"F10 with the flag", 68, 1, 1, erase_reply_rows + clear_display, false},
        {"F9 clears both screens", 67, 0, 0, clear_display, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FakeResidentPlatform fresh;
        term.port = 0;
        std::strcpy(term.f_str[1], "Kom in");
        term.clean_flag_onFxx = static_cast<std::int16_t>(r.clean_on_fxx);
        for (char c : "\x31\x15\x33"s) ext_char(keypad_translate_upper(static_cast<std::uint8_t>(c)));
        term.int_clean_flag = 0;
        for (char c : "abc"s) int_char(static_cast<std::uint8_t>(c));
        // The row's flag is set after abc is typed. Set earlier, it would be used up by the first
        // letter, and func_key would not meet the state the row describes.
        term.int_clean_flag = static_cast<std::int16_t>(r.clean_flag);
        fresh.bios.take_sent();
        func_key(r.scan);
        EXPECT_EQ(fresh.bios.take_sent(), r.sent);
        EXPECT_EQ(term.int_clean_flag, 1);
        // The count is 0 and the flag 1 even after F2 has written its text: a stored text counts
        // as a finished reply, so the next typed letter replaces it.
        EXPECT_EQ(term.int_buffpek, 0);
        EXPECT_EQ(fresh.console.row(1), r.scan == 60 ? "Kom in" : "");
        EXPECT_EQ(term.ext_buffpek, r.visitor_kept ? 3 : 0);
        EXPECT_EQ(fresh.console.row(2), r.visitor_kept ? "hej" : "");
        EXPECT_TRUE(fresh.console.commands.empty()) << "F10 runs nothing";
    }
}

TEST_F(Resident, F1GivesTheCallSignalBetweenItsTwoTexts) {
    std::strcpy(term.f_str[0], "Ring");
    // With the flag at 0 no row erasing comes into the expected bytes, which leaves the signal and
    // the text.
    term.int_clean_flag = 0;
    p.clock.on_delay = [&] { EXPECT_EQ(p.console.row(1), "Ring") << "the monitor text comes first"; };
    EXPECT_EQ(func_key(59), 0);
    // Four bells are mixed with eight light commands, R and Q by turns, and eight pauses of 300
    // make 2.4 seconds. The last command is ESC Q, so the display is lit when the text is written.
    EXPECT_EQ(p.bios.take_sent(), "\x07\x1bR\x07\x1bQ\x07\x1bR\x1bQ\x07\x1bR\x1bQ\x1bR\x1bQ"s + lcd_at(1, 1) + "RING");
    EXPECT_EQ(p.clock.delays, std::vector<unsigned>(8, 300));
}

}  // namespace
