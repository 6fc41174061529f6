// The simulator's picture: the display lit or dark, user characters drawn from their patterns.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tools/doorsim/view.h"

namespace {

using namespace std::string_literals;

const std::string define_all =
    "\x1b" "E1\x04\x00\x0e\x01\x0f\x11\x0f\x00"
    "\x1b" "E2\x04\x04\x0a\x11\x1f\x11\x11\x00"
    "\x1b" "E3\x0a\x04\x0a\x11\x1f\x11\x11\x00"s;

std::string plain(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

// The line holding display row n (the frame's top is line 1).
std::string display_line(const std::vector<std::string>& lines, int row) { return lines.at(1 + row); }

TEST(DoorSimView, FramedTextInPlace) {
    door::Display d;
    d.feed(define_all + "\x1bQ\x1bY\x20\x20HEJ\x1bY\x23\x30" "D\x02\x03\xef");
    door::ViewStatus status;
    status.device = "/dev/pts/9";
    auto lines = door::render_view(d, status, false);
    EXPECT_NE(lines[0].find("/dev/pts/9"), std::string::npos);
    EXPECT_EQ(lines[1], " ┌────────────────────┐");
    EXPECT_EQ(display_line(lines, 1), " │HEJ                 │");
    EXPECT_EQ(display_line(lines, 2), " │                    │");
    EXPECT_EQ(display_line(lines, 4), " │                DÅÄÖ│");
    EXPECT_EQ(lines[6], " └────────────────────┘");
    EXPECT_NE(lines[7].find("light ON"), std::string::npos);
}

TEST(DoorSimView, LitAndDarkPanelsDiffer) {
    door::Display d;
    d.feed("\x1bQ" "A");
    std::string lit = display_line(door::render_view(d, {}, true), 1);
    d.feed("\x1bR");
    auto dark_lines = door::render_view(d, {}, true);
    std::string dark = display_line(dark_lines, 1);
    EXPECT_NE(lit, dark);
    EXPECT_EQ(plain(lit), plain(dark));  // the same text, only the light differs
    EXPECT_NE(lit.find("48;5;150"), std::string::npos);
    EXPECT_EQ(dark.find("48;5;150"), std::string::npos);
    EXPECT_NE(dark_lines[7].find("light off"), std::string::npos);
}

TEST(DoorSimView, BellShownWhileRinging) {
    door::Display d;
    door::ViewStatus status;
    EXPECT_EQ(door::render_view(d, status, false)[7].find("BELL"), std::string::npos);
    status.bell_ringing = true;
    EXPECT_NE(door::render_view(d, status, false)[7].find("BELL"), std::string::npos);
}

TEST(DoorSimView, UserCharactersDrawnFromTheirPatterns) {
    door::Display d;
    d.feed(define_all);
    auto lines = door::render_view(d, {}, false);
    // Rows of dots two by two: 0x04/0x04 over 0x0A/0x11 ... the capital Å of character 2.
    std::vector<std::string> a_ring = door::pattern_picture(d.user_char(2));
    EXPECT_EQ(a_ring, (std::vector<std::string>{"  █  ", "▄▀ ▀▄", "█▀▀▀█", "▀   ▀"}));
    EXPECT_NE(lines[9].find("  █  "), std::string::npos);
    EXPECT_NE(lines[12].find("▀   ▀"), std::string::npos);
}

TEST(DoorSimView, CellShowsWhatThePatternDraws) {
    door::Display d;
    EXPECT_EQ(door::cell_glyph(d, 2), " ");  // nothing defined yet: nothing to draw
    d.feed(define_all);
    EXPECT_EQ(door::cell_glyph(d, 1), "å");
    EXPECT_EQ(door::cell_glyph(d, 2), "Å");
    EXPECT_EQ(door::cell_glyph(d, 3), "Ä");
    // Another pattern for character 2 is no Å any more: the cell shows its number, and the
    // dots below show its shape.
    d.feed("\x1b" "E2\x1f\x11\x11\x11\x11\x11\x1f\x00"s);
    EXPECT_EQ(door::cell_glyph(d, 2), "2");
    EXPECT_EQ(door::pattern_picture(d.user_char(2))[0], "█▀▀▀█");
}

}  // namespace
