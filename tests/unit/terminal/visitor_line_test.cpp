// The visitor's side: keypad translation, the one-byte poll with its full-line rule, the visitor line.
#include <gtest/gtest.h>

#include <string>

#include "door/keypad.h"
#include "pc/cp437.h"
#include "terminal/state.h"
#include "terminal/visitor_line.h"
#include "tests/fakes/fakes.h"
#include "tests/unit/terminal/line_window_cases.h"

namespace {

// Shows that a key's code is unrelated to the character of the same number: 0x08 is a letter and
// 0x0D erases. Bytes outside the table pass unchanged, which lets 5 and 6 through to the poll.
TEST(KeypadTranslate, NamedCodes) {
    struct Row {
        std::uint8_t code, character;
    };
    const Row rows[] = {
        {0x0D, 8},     // the erase key is backspace
        {0x08, 0x94},  // ö, not backspace
        {0x5A, 0x86},  // å
        {0x41, 0x84},  // ä
        {0x42, 'a'}, {0x45, 'd'}, {0x15, 'e'}, {0x3D, 'x'}, {0x20, ' '},
        {0x46, 0x46},  // not in the table: unchanged
        {0x05, 0x05}, {0x06, 0x06}, {0x00, 0x00}, {0xFF, 0xFF},
    };
    for (const Row& r : rows) EXPECT_EQ(keypad_translate(r.code), r.character) << "code " << int(r.code);
}

// The door unit's model has its own table of the keys; the two must agree on every byte.
TEST(KeypadTranslate, AgreesWithTheDoorUnitsKeysOnAllBytes) {
    // Marks the codes the door's table covers. The second loop then checks that the remaining
    // bytes translate to themselves, so together the loops cover all 256.
    bool is_key[256] = {};
    for (const door::KeypadKey& k : door::keypad_keys()) {
        is_key[k.code] = true;
        // The erase key is set apart as 8. The other labels are dereferenced unchecked, so each
        // must exist in code page 437.
        const std::uint8_t want = k.label == U'\b' ? 8 : *cp437::from_unicode(k.label);
        EXPECT_EQ(keypad_translate(k.code), want) << "code " << int(k.code);
    }
    for (int code = 0; code < 256; ++code) {
        if (!is_key[code]) {
            EXPECT_EQ(keypad_translate(static_cast<std::uint8_t>(code)), code) << "code " << code;
        }
    }
}

class VisitorSide : public ::testing::Test {
protected:
    VisitorSide() {
        p.serial.open = true;
        p.serial.opened_port = 1;
    }
    // Puts characters straight into the line, past the poll and the keypad table, then empties the
    // sent bytes so that a test sees just its own. The length must not exceed the sample text.
    void type_line(int length) {
        for (int i = 0; i < length; ++i) ext_char(static_cast<std::uint8_t>(line_cases::text[i]));
        p.serial.take_sent();
    }
    FakePlatform p;
};

TEST_F(VisitorSide, PollTakesAtMostOneByteAndNeverWaits) {
    EXPECT_EQ(check_ext_kb(), 5);
    // Two codes arrive together, h and e. The first poll must leave the second in the input; 5
    // means that nothing came.
    p.serial.receive("\x31\x15");
    EXPECT_EQ(check_ext_kb(), 'h');
    EXPECT_EQ(p.serial.input.size(), 1u);
    EXPECT_EQ(check_ext_kb(), 'e');
    EXPECT_EQ(check_ext_kb(), 5);
}

TEST_F(VisitorSide, StatusBytesFromTheDoorUnitTravelInBand) {
    // Braces make this the two bytes 5 and 6; parentheses would give five copies of byte 6.
    p.serial.receive(std::string{5, 6});
    EXPECT_EQ(check_ext_kb(), 5);  // looks like nothing
    EXPECT_EQ(check_ext_kb(), 6);  // the main loop's keypad fault
}

TEST_F(VisitorSide, NothingArrivesWhileThePortIsClosed) {
    p.serial.open = false;
    p.serial.receive("\x31");
    EXPECT_EQ(check_ext_kb(), 5);
}

// At 79 characters the line is full. Dropped bytes are still taken from the port, or the erase key
// behind them would never be reached: of four bytes, three polls leave one.
TEST_F(VisitorSide, FullLineDropsEveryByteButTheEraseKey) {
    type_line(79);
    p.serial.receive("\x31\x08\x06\x0D");
    EXPECT_EQ(check_ext_kb(), 5);  // h, taken and dropped
    EXPECT_EQ(check_ext_kb(), 5);  // ö
    EXPECT_EQ(check_ext_kb(), 5);  // even the fault byte
    EXPECT_EQ(p.serial.input.size(), 1u);
    const std::uint8_t erase = check_ext_kb();
    ASSERT_EQ(erase, 8);
    ext_char(erase);
    EXPECT_EQ(term.ext_buffpek, 78);
    EXPECT_EQ(p.console.row(2), line_cases::text.substr(0, 78));
}

TEST_F(VisitorSide, KeypadCodesShowLowerCaseOnMonitorAndCapitalsOnDisplay) {
    p.serial.receive("\x31\x15\x33");
    // Drains the input until the poll answers 5, so a byte 5 in the data would end the loop early.
    for (std::uint8_t key; (key = check_ext_kb()) != 5;) ext_char(key);
    EXPECT_EQ(p.console.row(2), "hej");
    EXPECT_EQ(p.serial.take_sent(), lcd_at(3, 1) + "H" + lcd_at(3, 2) + "E" + lcd_at(3, 3) + "J");
}

TEST_F(VisitorSide, SwedishLettersReachTheDisplayAsItsOwnCodes) {
    p.serial.receive("\x5A\x41\x08");
    for (std::uint8_t key; (key = check_ext_kb()) != 5;) ext_char(key);
    EXPECT_EQ(p.console.row(2), "\x86\x84\x94");
    // One letter has three numbers on its way: å is keypad code 0x5A, 0x86 on the monitor and 0x02
    // on the display.
    EXPECT_EQ(p.serial.take_sent(), lcd_at(3, 1) + "\x02" + lcd_at(3, 2) + "\x03" + lcd_at(3, 3) + "\xEF");
}

}  // namespace
