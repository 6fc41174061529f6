// The trace: received commands decoded one to a line, with the time their first byte came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "door/trace.h"

namespace {

// Feeds raw bytes with made-up times to the trace and compares the lines it hands back through a
// callback. The fixture gathers those lines in order, each with its time, and the tests check the
// decoding, the times and where one line ends and the next begins. Text stays open until something
// ends it, so tests that finish on text call flush before they compare.
struct Line {
    std::int64_t at;
    std::string text;
    bool operator==(const Line&) const = default;
};

// Lets the test library print a readable line when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Line& l) { return os << l.at << " " << l.text; }

struct TraceFixture : testing::Test {
    std::vector<Line> lines;
    // Declared after lines, so the vector the callback fills exists before the trace and outlives
    // it.
    door::Trace trace{[this](std::int64_t at, const std::string& s) { lines.push_back({at, s}); }};

    std::vector<std::string> texts() const {
        std::vector<std::string> t;
        for (const Line& l : lines) t.push_back(l.text);
        return t;
    }
};

TEST_F(TraceFixture, DecodesTheInitialisationSequence) {
    // The length is given because the definition contains zero bytes, at which a plain literal
    // would end.
    trace.feed(std::string("\x1b" "E1\x04\x00\x0e\x01\x0f\x11\x0f\x00", 11), 0);
    trace.feed(std::string("\x1b" "E2\x04\x04\x0a\x11\x1f\x11\x11\x00", 11), 1);
    trace.feed(std::string("\x1b" "E3\x0a\x04\x0a\x11\x1f\x11\x11\x00", 11), 2);
    trace.feed("\x1b" "11B", 10);
    trace.feed("\x1b" "21C", 110);
    trace.feed("\x1b" "31D", 210);
    trace.feed("\x1b" "41E", 310);
    trace.feed("\x0c\x1bQ\x1bv", 410);
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "ESC E define character 1: 04 00 0E 01 0F 11 0F 00",
                           "ESC E define character 2: 04 04 0A 11 1F 11 11 00",
                           "ESC E define character 3: 0A 04 0A 11 1F 11 11 00",
                           "ESC 1 1 B set-up",
                           "ESC 2 1 C set-up",
                           "ESC 3 1 D set-up",
                           "ESC 4 1 E set-up",
                           "FF form feed",
                           "ESC Q backlight on",
                           "ESC v unit command (ends the set-up)",
                       }));
    // Index 4 is the second set-up, after three definitions and the first set-up; it carries the
    // time of its own feed.
    EXPECT_EQ(lines[4].at, 110);
}

TEST_F(TraceFixture, GathersTextBetweenCommands) {
    trace.feed("\x1bY\x22\x20", 5);
    // This text and the quote and backslash of the next feed come out as one line with the time 7,
    // when its first byte came. The byte 0x94 ends it and gets a line of its own at 8.
    trace.feed("HEJ D\x02", 7);
    trace.feed("\"\\\x94", 8);
    trace.feed("\x1bK\x07", 9);
    trace.feed("\x1bR\x1bi", 9);
    EXPECT_EQ(lines, (std::vector<Line>{
                         {5, "ESC Y row 3 col 1"},
                         {7, "text \"HEJ DÅ\\\"\\\\\""},
                         {8, "unknown 94"},  // a letter the program forgot to translate
                         {9, "ESC K erase rest of row"},
                         {9, "BEL bell"},
                         {9, "ESC R backlight off"},
                         {9, "ESC i unit command (in the closing)"},
                     }));
}

TEST_F(TraceFixture, CommandSplitAcrossReadsKeepsItsFirstTime) {
    trace.feed("\x1bY", 100);
    trace.feed("\x23", 101);
    // Two of the four bytes are still to be read as an address, so nothing may be reported yet.
    EXPECT_TRUE(lines.empty());
    trace.feed("\x33", 102);
    trace.feed("X", 103);
    // No command follows the X, so only the flush brings it out.
    trace.flush();
    EXPECT_EQ(lines, (std::vector<Line>{{100, "ESC Y row 4 col 20"}, {103, "text \"X\""}}));
}

TEST_F(TraceFixture, UnknownBytesShownInHex) {
    // The bytes of one failed command share a line, while the lone zero byte gets its own. The two
    // commands after the bad address must still decode.
    trace.feed(std::string("\x1b" "A\x00\x1bY\x30\x20\x1b" "L\x1bJ", 11), 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{"unknown 1B 41", "unknown 00", "unknown 1B 59 30 20",
                                                 "ESC L cursor home", "ESC J erase to end of display"}));
}

TEST_F(TraceFixture, LongTextBreaksIntoLines) {
    // 85 letters pass the limit of 80 to a line, leaving 5 for the second.
    trace.feed(std::string(85, 'A'), 0);
    trace.flush();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "text \"" + std::string(80, 'A') + "\"");
    EXPECT_EQ(lines[1].text, "text \"AAAAA\"");
}

}  // namespace
