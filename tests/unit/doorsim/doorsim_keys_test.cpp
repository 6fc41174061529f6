// The simulator's keys: what typing sends on the line.
#include <gtest/gtest.h>

#include <string>

#include "tools/doorsim/keys.h"

namespace {

// Keeps only the send actions, so a notice or a quit leaves no trace in the result: an expected ""
// means no byte went out, not that nothing happened. The caller's KeyInput carries half-read
// sequences and an open raw entry from one call to the next.
std::string sent(door::KeyInput& in, std::string_view typed) {
    std::string bytes;
    for (const door::KeyAction& a : in.feed(typed))
        if (a.kind == door::KeyAction::send) bytes += static_cast<char>(a.byte);
    return bytes;
}

struct Case {
    // Becomes the gtest case name, so it must be unique and hold only letters and digits.
    const char* name;
    std::string typed;
    std::string bytes;
};

class DoorSimKeys : public testing::TestWithParam<Case> {};

TEST_P(DoorSimKeys, Sends) {
    door::KeyInput in;
    EXPECT_EQ(sent(in, GetParam().typed), GetParam().bytes);
}

// The literals are cut after \x12 because a hex escape takes every hex digit that follows. In the
// edited entry, 29 loses its 9 to \x7f and gains a 5, so Enter sends 25, 0x19; the 7 is dropped by
// ESC, and c is an ordinary key again.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoorSimKeys,
    testing::Values(Case{"Letters", "hej", "\x31\x15\x33"},
                    Case{"Capitals", "HEJ", "\x31\x15\x33"},
                    Case{"SwedishInUtf8", "åäöÅÄÖ", "\x5a\x41\x08\x5a\x41\x08"},
                    Case{"SpaceAndBothBackspaces", " \x7f\x08", "\x20\x0d\x0d"},
                    Case{"NoKeyForWOrDigits", "w1a", "\x42"},
                    Case{"ArrowsAndFunctionKeysIgnored", "\x1b[A\x1bOP\x1b[15~b", "\x43"},
                    Case{"RawBytes", "\x12" "5\r\x12" "006\r\x12" "19\r\x12" "253\r\x12" "254\r",
                         "\x05\x06\x13\xfd\xfe"},
                    Case{"RawEntryEditedAndCancelled", "\x12" "29\x7f" "5\r\x12" "7\x1b" "c", "\x19\x44"},
                    Case{"RawOutOfRangeSendsNothing", "\x12" "256\r\x1b" "\x12\r\x12", ""},
                    Case{"RawOutOfRangeKeepsTheEntryForAnother", "\x12" "256\r" "25\r" "b", "\x19\x43"},
                    Case{"RawEmptyEntryKeepsItOpen", "\x12\r" "7\r", "\x07"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DoorSimKeysSplit, SequencesSplitAcrossReads) {
    door::KeyInput in;
    EXPECT_EQ(sent(in, "\xc3"), "");  // first half of å
    EXPECT_EQ(sent(in, "\xa5"), "\x5a");
    EXPECT_EQ(sent(in, "\x1b["), "");  // an arrow key cut in two
    // The D ends the held sequence and is swallowed with it; only the a is sent.
    EXPECT_EQ(sent(in, "Da"), "\x42");
}

TEST(DoorSimKeysSplit, QuitAndNotices) {
    door::KeyInput in;
    auto actions = in.feed("w\x03");
    // Stops the test here on a wrong count, as the lines below index both actions.
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].kind, door::KeyAction::notice);
    EXPECT_NE(actions[0].text.find("\"w\""), std::string::npos);
    EXPECT_EQ(actions[1].kind, door::KeyAction::quit);
    // With no Enter the entry stays open, and the prompt shows the digits so far.
    in.feed("\x12" "2");
    EXPECT_TRUE(in.entering_raw());
    EXPECT_NE(in.prompt().find("2_"), std::string::npos);
}

TEST(DoorSimKeysSplit, AnOutOfRangeNumberIsToldAndTheEntryStaysOpen) {
    door::KeyInput in;
    auto actions = in.feed("\x12" "300\r");
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, door::KeyAction::notice);
    EXPECT_EQ(actions[0].text, "raw byte: 300 is not 0-255, nothing sent");
    EXPECT_TRUE(in.entering_raw());
    EXPECT_EQ(in.prompt(), "300 is not 0-255, try again: _");
    // The new number starts from nothing, 4 and not 3004, while the refused one stays in the
    // prompt.
    in.feed("4");
    EXPECT_EQ(in.prompt(), "300 is not 0-255, try again: 4_");
    in.feed("\x1b");
    EXPECT_FALSE(in.entering_raw());
    // An entry opened after a cancel has forgotten the refusal and shows the plain prompt.
    in.feed("\x12");
    EXPECT_EQ(in.prompt(), "raw byte (0-255, Enter sends, Esc cancels): _");
}

}  // namespace
