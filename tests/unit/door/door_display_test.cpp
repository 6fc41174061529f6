// The door display model: what the unit shows after the bytes the programs send it.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "door/display.h"

namespace {

using namespace std::string_literals;
using door::Display;
using door::EventKind;

// The start-up sequence, byte for byte as the foreground program sends it.
const std::string init_sequence =
    "\x1b" "E1\x04\x00\x0e\x01\x0f\x11\x0f\x00"
    "\x1b" "E2\x04\x04\x0a\x11\x1f\x11\x11\x00"
    "\x1b" "E3\x0a\x04\x0a\x11\x1f\x11\x11\x00"
    "\x1b" "11B" "\x1b" "21C" "\x1b" "31D" "\x1b" "41E"
    "\x0c" "\x1bQ" "\x1bv"s;

// Coordinates count from 1 and travel with 31 added, so the first cell goes out as 0x20 0x20 and
// the last, row 4 column 20, as 0x23 0x33.
std::string at(int row, int col) {
    return std::string("\x1bY") + char(row + 31) + char(col + 31);
}

// Joins the rows with a bar after each, so one comparison covers the whole display and a failure
// shows which row differs.
std::string screen(const Display& d) {
    std::string s;
    for (int r = 1; r <= Display::rows; ++r) s += d.row_text(r) + "|";
    return s;
}

std::string blank_row(int n = 20) { return std::string(n, ' '); }

TEST(DoorDisplay, InitSequenceDefinesCharactersAndLights) {
    // Three definitions of 11 bytes, four set-ups of 4 and 5 closing bytes make 54. The check also
    // catches a literal cut short at its first zero byte.
    ASSERT_EQ(init_sequence.size(), 54u);
    Display d;
    d.feed(init_sequence);
    EXPECT_TRUE(d.backlight());
    EXPECT_EQ(d.unknown_bytes(), 0u);
    EXPECT_EQ(d.form_feeds(), 1u);
    EXPECT_EQ(d.count(EventKind::set_up), 4u);
    EXPECT_EQ(d.count(EventKind::esc_v), 1u);
    EXPECT_EQ(d.bytes_received(), 54u);
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(d.user_char_defined(n)) << n;
    EXPECT_EQ(d.user_char(2), (std::array<std::uint8_t, 8>{0x04, 0x04, 0x0A, 0x11, 0x1F, 0x11, 0x11, 0x00}));
    EXPECT_EQ(d.user_char(3)[0], 0x0A);
    EXPECT_EQ(screen(d), blank_row() + "|" + blank_row() + "|" + blank_row() + "|" + blank_row() + "|");
}

TEST(DoorDisplay, NothingDefinedOrLitBeforeInit) {
    Display d;
    EXPECT_FALSE(d.backlight());
    EXPECT_FALSE(d.user_char_defined(1));
    // 0 and 4 lie just outside the numbers the start-up sequence defines, 1 to 3; asking for them
    // must give false.
    EXPECT_FALSE(d.user_char_defined(0));
    EXPECT_FALSE(d.user_char_defined(4));
}

struct TextCase {
    const char* name;
    std::string bytes;
    int row;
    std::string shown;  // row_text(row)
    int cursor_row;
    int cursor_col;
};

class DoorDisplayText : public testing::TestWithParam<TextCase> {};

// Each case starts on a new display without the start-up sequence, so the Swedish letters must
// show even though no character has been defined.
TEST_P(DoorDisplayText, LandsWhereAddressed) {
    const TextCase& c = GetParam();
    Display d;
    d.feed(c.bytes);
    EXPECT_EQ(d.row_text(c.row), c.shown);
    EXPECT_EQ(d.cursor_row(), c.cursor_row);
    EXPECT_EQ(d.cursor_col(), c.cursor_col);
    EXPECT_EQ(d.unknown_bytes(), 0u);
}

// Column 21 is the resting place after the last cell. In PastLastCellDropped, X and Y fill columns
// 19 and 20 of row 4, Z is dropped and the cursor stays at 21. On other rows text goes on: in
// WrapsToNextRow, A and B end row 1, C lands in row 2 column 1 and the cursor moves to column 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoorDisplayText,
    testing::Values(
        TextCase{"FirstCell", at(1, 1) + "A", 1, "A" + blank_row(19), 1, 2},
        TextCase{"LastCell", at(4, 20) + "X", 4, blank_row(19) + "X", 4, 21},
        TextCase{"PastLastCellDropped", at(4, 19) + "XYZ", 4, blank_row(18) + "XY", 4, 21},
        TextCase{"SwedishLetters", at(3, 1) + "HEJ D\x02\x03\xef\x01", 3, "HEJ DÅÄÖå" + blank_row(11), 3, 10},
        TextCase{"WrapsToNextRow", at(1, 19) + "ABC", 2, "C" + blank_row(19), 2, 2},
        TextCase{"TextWithoutAddressStartsHome", "HI", 1, "HI" + blank_row(18), 1, 3},
        TextCase{"LaterTextOverwrites", at(2, 1) + "ABCD" + at(2, 2) + "x", 2, "AxCD" + blank_row(16), 2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DoorDisplay, EraseCommands) {
    Display d;
    // Fills each row with its own digit, so an erase that reaches too far shows up in the row it
    // hit.
    for (int r = 1; r <= 4; ++r) d.feed(at(r, 1) + std::string(20, char('0' + r)));
    // Erases from the cursor's own cell: columns 5 to 20 go, the four digits before them stay, and
    // the cursor does not move.
    d.feed(at(2, 5) + "\x1bK");
    EXPECT_EQ(d.row_text(2), "2222" + blank_row(16));
    EXPECT_EQ(d.row_text(1), std::string(20, '1'));
    EXPECT_EQ(d.cursor_col(), 5);

    d.feed(at(3, 11) + "\x1bJ");  // erase to the end of the display, from the cursor
    EXPECT_EQ(d.row_text(3), std::string(10, '3') + blank_row(10));
    EXPECT_EQ(d.row_text(4), blank_row());
    EXPECT_EQ(d.row_text(1), std::string(20, '1'));

    // The order matters: ESC L moves the cursor home first, so that ESC J erases from the first
    // cell. The other way round, rows 1 and 2 and the start of row 3 would survive.
    d.feed("\x1bL\x1bJ");  // the clear-display pair
    EXPECT_EQ(screen(d), blank_row() + "|" + blank_row() + "|" + blank_row() + "|" + blank_row() + "|");
    EXPECT_EQ(d.cursor_row(), 1);
    EXPECT_EQ(d.cursor_col(), 1);
}

TEST(DoorDisplay, BacklightBellAndClosingSequence) {
    Display d;
    d.feed(init_sequence);
    d.feed(at(1, 1) + "HEJ");
    // The bell rings once on each side of the backlight going off, and the light ends up on again.
    d.feed("\x07\x1bR\x07\x1bQ");
    EXPECT_EQ(d.bells(), 2);
    EXPECT_TRUE(d.backlight());
    d.feed("\x1bR\x1bi\x0c");
    EXPECT_FALSE(d.backlight());
    EXPECT_EQ(d.count(EventKind::esc_i), 1u);
    // One form feed came with the start-up sequence and one with the closing.
    EXPECT_EQ(d.form_feeds(), 2u);
    // The programs rely on no effect of form feed, so it leaves the text alone.
    EXPECT_EQ(d.row_text(1), "HEJ" + blank_row(17));
    EXPECT_EQ(d.unknown_bytes(), 0u);
}

struct UnknownCase {
    const char* name;
    std::string bytes;
    unsigned unknown;
    std::string row1;  // what lands on row 1 meanwhile
};

class DoorDisplayUnknown : public testing::TestWithParam<UnknownCase> {};

// Bytes of a broken command are counted as unknown, and the display must go on to show the text
// that follows.
TEST_P(DoorDisplayUnknown, CountedAndSurvived) {
    const UnknownCase& c = GetParam();
    Display d;
    d.feed(c.bytes);
    EXPECT_EQ(d.unknown_bytes(), c.unknown);
    EXPECT_EQ(d.row_text(1), c.row1 + blank_row(20 - static_cast<int>(c.row1.size())));
}

// The count covers the bytes given up, not the byte that is read again. ESC E 7 counts 2 and the 7
// shows as text, while ESC 1 1 Z counts 3 and shows Z. An address is judged only when complete, so
// all 4 of its bytes count: 0x30 would be row 17, and 0x1F column 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoorDisplayUnknown,
    testing::Values(
        UnknownCase{"UnknownEscapeLetter", "\x1b" "AB", 2, "B"},
        UnknownCase{"ControlByte", std::string("\x00\x0d", 2) + "A", 2, "A"},
        UnknownCase{"AddressOffTheDisplay", "\x1bY\x30\x20" "A", 4, "A"},
        UnknownCase{"AddressColumnZero", "\x1bY\x20\x1f" "A", 4, "A"},
        UnknownCase{"BadCharacterNumberReadAgain", "\x1b" "E7", 2, "7"},
        UnknownCase{"EscapeRestartsCommand", "\x1b\x1bQ", 1, ""},
        UnknownCase{"BrokenSetUp", "\x1b" "12", 2, "2"},
        UnknownCase{"BrokenSetUpLetter", "\x1b" "11Z", 3, "Z"},
        UnknownCase{"UntranslatedLetterShowsAsUnknownGlyph", "A\x94" "B", 1, "A?B"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DoorDisplay, EscapeInsideBrokenCommandStartsTheNext) {
    Display d;
    // ESC E lacks its character number when the second ESC comes: those two bytes count as unknown
    // and ESC Q still takes effect. The literal is split because E would otherwise be read as a
    // further hex digit of \x1b.
    d.feed("\x1b" "E\x1bQ");
    EXPECT_TRUE(d.backlight());
    EXPECT_EQ(d.unknown_bytes(), 2u);
}

TEST(DoorDisplay, AnyByteStreamKeepsTheModelInRange) {
    // The fixed seed repeats the same bytes on each run, so a failure can be reproduced.
    std::mt19937 random(4711);
    std::uniform_int_distribution<int> byte(0, 255);
    Display d;
    for (int i = 0; i < 200000; ++i) {
        // Favour the bytes that start and shape commands.
        int b = byte(random);
        // The string holds 23 bytes, so the modulus must change with it. A draw of 46 gives index
        // 0, an ESC; the last three bytes are valid address bytes, which lets whole cursor
        // addresses come up.
        if (b < 60) b = "\x1bYEKLJQR1234BCDEvi\x07\x0c\x20\x23\x33"[b % 23];
        d.feed(static_cast<std::uint8_t>(b));
        ASSERT_GE(d.cursor_row(), 1);
        ASSERT_LE(d.cursor_row(), 4);
        ASSERT_GE(d.cursor_col(), 1);
        ASSERT_LE(d.cursor_col(), 21);
        // Column 21 is allowed on row 4 only, since a full row above it wraps to the next.
        ASSERT_TRUE(d.cursor_col() <= 20 || d.cursor_row() == 4);
    }
    EXPECT_EQ(d.bytes_received(), 200000u);
    // Shows that the stream did contain broken commands, so the range checks were put to the test.
    EXPECT_GT(d.unknown_bytes(), 0u);
}

}  // namespace
