// The bytes sent to the door unit: translation, addressing, the retrying send, the fixed sequences.
#include <gtest/gtest.h>

#include "terminal/lcd.h"
#include "terminal/state.h"
#include "tests/fakes/fakes.h"

using namespace std::string_literals;

namespace {

struct Display : ::testing::Test {
    Display() {
        p.serial.open = true;
        p.serial.opened_port = 1;
    }
    FakePlatform p;
};

TEST_F(Display, LettersAreUpperCasedAndSwedishLettersTranslated) {
    struct Case {
        char tecken;
        std::uint8_t sent;
    };
    const Case cases[] = {
        {'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'1', '1'}, {'\x86', 0x02}, {'\x8f', 0x02}, {'\x84', 0x03},
        {'\x8e', 0x03}, {'\x94', 0xEF}, {'\x99', 0xEF}, {'\x81', 0x81}, {'\x01', 0x01},
    };
    for (const Case& c : cases) {
        print_lcd_char(1, 1, c.tecken);
        EXPECT_EQ(p.serial.take_sent(), lcd_at(1, 1) + static_cast<char>(c.sent)) << int(c.tecken);
    }
    print_lcd_char(20, 4, 'x');
    EXPECT_EQ(p.serial.take_sent(), "\x1bY\x23\x33X");
    // Sign-extended code page letters arrive as negative values.
    serial_out(static_cast<std::int16_t>(static_cast<signed char>('\x94')));
    EXPECT_EQ(p.serial.take_sent(), "\xef");
}

TEST_F(Display, TextFollowsOneAddressAndStopsAtTheFirstFailure) {
    EXPECT_EQ(print_lcd_string(1, 3, "Hej d\x86"), 0);
    EXPECT_EQ(p.serial.take_sent(), "\x1bY\x22\x20HEJ D\x02");
    EXPECT_EQ(print_lcd_string(1, 1, ""), 0);
    EXPECT_EQ(p.serial.take_sent(), lcd_at(1, 1));
    // Commands are never upper-cased.
    serial_out(0x1B);
    serial_out('v');
    EXPECT_EQ(p.serial.take_sent(), "\x1bv");

    p.serial.open = false;
    int before = p.serial.wrtch_calls;
    EXPECT_EQ(print_lcd_string(1, 1, "abc"), 6);
    EXPECT_EQ(p.serial.wrtch_calls - before, 4);  // the address only: the text is not tried
    EXPECT_EQ(print_lcd_char(1, 1, 'a'), 6);
}

TEST_F(Display, FullQueueIsRetriedEveryTenMillisecondsAndGivenUpAfter1001Offers) {
    p.serial.hold();
    p.serial.capacity = 3;
    for (char c : "abc"s) EXPECT_EQ(serial_out(c), 0);
    EXPECT_TRUE(p.clock.delays.empty());
    int before = p.serial.wrtch_calls;
    EXPECT_EQ(serial_out('d'), 6);
    EXPECT_EQ(p.serial.wrtch_calls - before, 1001);
    EXPECT_EQ(p.clock.delays.size(), 1001u);
    EXPECT_EQ(p.clock.milliseconds, 10'010);

    // The door unit releases the line after 50 ms: the byte goes out, once.
    p.clock.delays.clear();
    p.clock.on_delay = [&] {
        if (p.clock.milliseconds >= 10'010 + 50) p.serial.release();
    };
    EXPECT_EQ(serial_out('e'), 0);
    EXPECT_EQ(p.clock.delays.size(), 5u);
    EXPECT_EQ(p.serial.take_sent(), "abce");
}

TEST_F(Display, EscCutsASendShortAndStaysAndOtherKeysAreLeftAlone) {
    p.console.type("x");
    p.console.press_extended(59);
    EXPECT_EQ(serial_out('a'), 0);
    EXPECT_EQ(serial_out('b'), 0);
    EXPECT_EQ(p.console.keys, (std::deque<int>{'x', 0, 59})) << "keys typed meanwhile are the loop's";
    EXPECT_EQ(p.serial.take_sent(), "ab");

    // ESC after six refused offers: the byte is given up at once and not offered again.
    p.serial.hold();
    p.serial.capacity = 0;
    p.console.keys.clear();
    p.console.on_idle_kbhit = [&] {
        if (p.serial.wrtch_calls == 8) p.console.keys.push_back(27);
    };
    EXPECT_EQ(serial_out('c'), 6);
    EXPECT_EQ(p.serial.wrtch_calls, 8);
    p.console.on_idle_kbhit = nullptr;
    // The ESC stays, behind a key typed after it too: every later send gives up after one offer.
    p.console.keys.push_front('y');
    p.clock.delays.clear();
    EXPECT_EQ(serial_out('d'), 6);
    EXPECT_EQ(p.serial.wrtch_calls, 9);
    EXPECT_TRUE(p.clock.delays.empty());
    // ESC after an accepted offer: 6 all the same, and the byte stays queued.
    p.serial.capacity = 512;
    EXPECT_EQ(serial_out('e'), 6);
    EXPECT_EQ(p.serial.output, (std::deque<std::uint8_t>{'e'}));
    EXPECT_EQ(p.console.keys, (std::deque<int>{'y', 27}));
}

TEST_F(Display, PortNotOpenFailsAtOnceAndClearingStillEmptiesBothLines) {
    p.serial.open = false;
    EXPECT_EQ(serial_out('a'), 6);
    EXPECT_TRUE(p.clock.delays.empty());
    term.int_buffpek = 12;
    term.ext_buffpek = 30;
    clear_lcd_mon();
    EXPECT_EQ(term.int_buffpek, 0);
    EXPECT_EQ(term.ext_buffpek, 0);
    EXPECT_EQ(p.console.clears, 1);
}

TEST_F(Display, InitialisationBellAndClosingSequences) {
    init_lcd();
    EXPECT_EQ(p.serial.take_sent(), init_sequence);
    EXPECT_EQ(p.clock.delays, (std::vector<unsigned>{10, 100, 100, 100, 100}));
    // Each pause starts when the bytes before it are queued.
    EXPECT_EQ(p.serial.sent[33].at_ms, 10);     // ESC of ESC '1' '1' 'B'
    EXPECT_EQ(p.serial.sent[49].at_ms, 410);    // the form feed
    EXPECT_EQ(term.light, 1);

    bell();
    send_closing_sequence();
    EXPECT_EQ(p.serial.take_sent(), "\x07\x1bR\x1bi\x0c");
}

}  // namespace
