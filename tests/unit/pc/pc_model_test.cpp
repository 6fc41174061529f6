// The code page table and the cell screen.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>

#include "pc/cp437.h"
#include "pc/text_screen.h"

TEST(Cp437, UpperHalfMatchesTheSystemCodec) {
    // Naming the byte order keeps iconv from writing a byte order mark first, so the four bytes of
    // out hold just the character, read directly on a little-endian host.
    iconv_t cd = iconv_open("UTF-32LE", "CP437");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    for (int b = 0x80; b <= 0xFF; ++b) {
        char in = static_cast<char>(b);
        char32_t out = 0;
        char* ip = &in;
        char* op = reinterpret_cast<char*>(&out);
        // iconv moves both pointers and counts both lengths down, so they are set afresh for each
        // byte.
        std::size_t il = 1, ol = sizeof out;
        ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1)) << b;
        EXPECT_EQ(cp437::to_unicode(static_cast<std::uint8_t>(b)), out) << "byte " << b;
        EXPECT_EQ(cp437::from_unicode(out), b);
    }
    iconv_close(cd);
}

TEST(Cp437, ControlBytesShowPicturesAndAreNeverTyped) {
    EXPECT_EQ(cp437::to_unicode(0x01), U'\u263A');
    EXPECT_EQ(cp437::to_unicode(0x1B), U'\u2190');
    EXPECT_EQ(cp437::to_unicode(0x00), U' ');
    EXPECT_FALSE(cp437::from_unicode(U'\u263A').has_value());
    EXPECT_FALSE(cp437::from_unicode(U'\u20AC').has_value());  // the euro sign is not in the page
    char buf[4];
    // 0x84 is U+00E4, two bytes in UTF-8; the string below is built from that length, not from a
    // terminator.
    ASSERT_EQ(cp437::to_utf8(0x84, buf), 2u);
    EXPECT_EQ(std::string(buf, 2), "\xC3\xA4");
}

TEST(ScreenModel, StreamLineFeedIsCrLfAndScrollsAtTheBottom) {
    ScreenModel s;
    // The text starts in column 5 of the last row: "ab" fills columns 5 and 6, the line feed
    // scrolls it up to row 24, and "cd" leaves the cursor in column 3.
    s.gotoxy(5, 25);
    for (char c : std::string("ab\ncd")) s.print(static_cast<std::uint8_t>(c));
    EXPECT_EQ(s.row_text(24).substr(0, 6), "    ab");
    EXPECT_EQ(s.row_text(25).substr(0, 2), "cd");
    EXPECT_EQ(s.wherex(), 3);
    EXPECT_EQ(s.wherey(), 25);
}

TEST(ScreenModel, GlyphsNeverActAsControlBytes) {
    ScreenModel s;
    s.gotoxy(1, 2);
    // Each glyph fills one cell and moves the cursor one column, so three from column 1 end at
    // column 4.
    for (std::uint8_t c : {std::uint8_t{'\n'}, std::uint8_t{'\r'}, std::uint8_t{0x1B}}) s.put_glyph(c);
    EXPECT_EQ(s.cell(1, 2).ch, '\n');
    EXPECT_EQ(s.cell(3, 2).ch, 0x1B);
    EXPECT_EQ(s.wherex(), 4);
}

TEST(ScreenModel, GettextPuttextRoundTripAndBadRectanglesRefused) {
    ScreenModel s;
    s.gotoxy(79, 25);
    s.put_glyph('x');
    s.put_glyph('y');  // column 80 of the last row: the screen scrolls
    EXPECT_EQ(s.cell(79, 24).ch, 'x');
    // Two bytes for each cell, 4000 for the full screen.
    std::uint8_t saved[80 * 25 * 2];
    ASSERT_TRUE(s.gettext(1, 1, 80, 25, saved));
    // Cleared first, so the 'y' found afterwards can only come from the saved cells.
    s.clrscr();
    ASSERT_TRUE(s.puttext(1, 1, 80, 25, saved));
    EXPECT_EQ(s.cell(80, 24).ch, 'y');
    // Columns count from 1 to 80: 0 and 81 each lie one outside, and the call reports failure.
    EXPECT_FALSE(s.gettext(0, 1, 80, 25, saved));
    EXPECT_FALSE(s.puttext(1, 1, 81, 25, saved));
}
