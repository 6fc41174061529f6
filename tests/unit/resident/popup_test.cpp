// The pop-up terminal against the fakes: opening and closing around the interrupted screen, the
// loop's passes, the lighting rule and the idle handling that keeps the pop-up open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "resident/popup.h"
#include "resident/resident_terminal.h"
#include "terminal/state.h"
#include "tests/fakes/resident_fakes.h"

using namespace std::string_literals;

namespace {

const std::string clear_display = "\x1bL\x1bJ";
const std::string closing = "\x1bR\x1bi\x0c";
const std::string light_on = "\x1bQ";

IV_EVENT hot_key_event() {
    IV_EVENT e{};
    e.key = IV_KEY{0, 0x78, 1};
    return e;
}

struct Popup : ::testing::Test {
    Popup() {
        term.port = 1;
        term.settings = 0x43;
        // The interrupted program's screen: text in colour, the cursor in the middle of it.
        for (int y = 1; y <= 25; ++y) {
            p.console.gotoxy(1, y);
            for (int x = 1; x <= 80; ++x) p.console.put_glyph(static_cast<std::uint8_t>('!' + (x * 7 + y) % 90));
        }
        std::uint8_t cell[2] = {'@', 0x1E};
        p.console.puttext(80, 25, 80, 25, cell);
        p.console.gotoxy(17, 9);
        p.console.gettext(1, 1, 80, 25, before);
    }
    FakeResidentPlatform p;
    std::uint8_t before[4000];

    bool screen_as_before() {
        std::uint8_t now[4000];
        p.console.gettext(1, 1, 80, 25, now);
        return std::equal(now, now + 4000, before) && p.console.wherex() == 17 && p.console.wherey() == 9;
    }
    // Starts a conversation as the opening leaves it, without running Tamburo.
    void in_conversation() {
        term.light = 1;
        term.int_clean_flag = 1;
        term.OldTime = p.clock.now();
        p.bios.take_sent();
    }
};

TEST_F(Popup, AnActivationOpensTalksAndPutsTheScreenBackExactly) {
    std::vector<std::string> seen;
    p.clock.on_delay = [&] {
        if (p.clock.delays.back() == 1000) seen.push_back(p.console.row(1) + "|" + p.console.row(2));
    };
    int peeks = 0;
    p.keyboard.on_idle_peek = [&] {
        if (++peeks == 1) {
            seen.push_back(p.console.row(1) + "|" + p.console.row(2) + "|" + p.console.row(3));
            p.bios.receive("\x31\x15\x33");
            p.keyboard.type("Hej");
        } else if (p.bios.input.empty()) {
            p.keyboard.press(key_escape);
        }
    };
    IV_EVENT event = hot_key_event();
    Tamburo(&event);

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "TAMBRES2 Norvalla|ESC avbryter ...");
    EXPECT_EQ(seen[1], "Tamburo klar||") << "the opening ends with the ready text alone";
    EXPECT_EQ(seen[2], "Tamburoprogrammet avlutat.|Ligger kvar minnesresident.");
    EXPECT_EQ(p.clock.delays, (std::vector<unsigned>{10, 100, 100, 100, 100, 1000, 1000}));
    EXPECT_EQ(p.bios.calls, std::vector<std::string>{"init 67 1"}) << "the installing run's port and settings";

    // One door poll and one keyboard poll per pass: the operator's H comes in the first pass, the
    // visitor's H (sent meanwhile) in the second, beside the operator's e.
    std::string talk = lcd_at(1, 1) + "\x1bK" + lcd_at(2, 1) + "\x1bK" + lcd_at(1, 1) + "H";
    for (int i = 0; i < 3; ++i) {
        talk += lcd_at(3, i + 1) + "HEJ"[i];
        if (i < 2) talk += lcd_at(1, i + 2) + "EJ"[i];
    }
    EXPECT_EQ(p.bios.take_sent(), init_sequence + clear_display + clear_display + talk + clear_display + clear_display + closing);
    EXPECT_TRUE(screen_as_before());
    EXPECT_EQ(term.light, 1);
}

TEST_F(Popup, AnyOtherEventChangesNothing) {
    for (IV_EVENT event : {IV_EVENT{}, IV_EVENT{IV_KEY{0, 0, 0}, 2, 0, 12345}, IV_EVENT{IV_KEY{0, 0x78, 2}, 0, 0, 0}}) {
        term.light = 0;
        term.OldTime = 42;
        Tamburo(&event);
        EXPECT_TRUE(screen_as_before());
        EXPECT_TRUE(p.bios.calls.empty());
        EXPECT_TRUE(p.bios.sent.empty());
        EXPECT_EQ(p.bios.status_reads, 0);
        EXPECT_EQ(p.keyboard.peeks, 0);
        EXPECT_EQ(p.console.clears, 0);
        EXPECT_TRUE(p.clock.delays.empty());
        EXPECT_EQ(term.light, 0);
        EXPECT_EQ(term.OldTime, 42);
    }
}

TEST_F(Popup, ATransmitterThatNeverEmptiesLeavesThePopupUsable) {
    p.bios.transmitter_idle = false;
    int peeks = 0;
    p.keyboard.on_idle_peek = [&] {
        if (++peeks == 1) p.keyboard.type("hej");
        else p.keyboard.press(key_escape);
    };
    p.bios.problem_text = "COM2 (/dev/ttyS1) \x84r upptagen av ett annat program";
    IV_EVENT event = hot_key_event();
    Tamburo(&event);
    EXPECT_TRUE(p.bios.sent.empty());
    // Every byte costs exactly 1001 status reads; the door poll of each pass reads one.
    EXPECT_EQ(p.bios.status_reads % 1001, p.keyboard.peeks % 1001) << p.bios.status_reads;
    EXPECT_TRUE(screen_as_before());
    EXPECT_EQ(std::string(term.int_buff, 3), "HEJ") << "the keys were read and stored";
}

// At the foot, broken between words where it is longer than a row, and on the last row the
// terminal shows.
TEST_F(Popup, ThePortsProblemShowsAtTheFootBrokenBetweenWords) {
    const std::string first = "COM2 (/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0) kunde";
    const std::string second = "inte \x94ppnas: Permission denied";
    p.bios.problem_text = first + " " + second;
    p.console.rows_shown = 24;
    p.keyboard.on_idle_peek = [&] {
        EXPECT_EQ(p.console.row(1), "Tamburo klar");
        EXPECT_EQ(p.console.row(23), first);
        EXPECT_EQ(p.console.row(24), second);
        p.keyboard.press(key_escape);
    };
    IV_EVENT event = hot_key_event();
    Tamburo(&event);
    EXPECT_TRUE(screen_as_before());
}

// As in the foreground program: why the port is not open stands at the foot of the monitor from
// the opening on; a line that comes back gets the door unit set up afresh with the conversation
// as it stands, and one that goes is shown at the next pass, the lines left as they are.
TEST_F(Popup, ThePortsNoticeFollowsTheLineAndALineThatComesBackIsSetUpAfresh) {
    const std::string gone = "COM2 (/dev/ttyS1) kopplades bort; \x94ppnas igen n\x84r den kommer tillbaka";
    p.bios.problem_text = "COM2 (/dev/ttyS1) kunde inte \x94ppnas: No such file or directory";
    int peeks = 0;
    p.keyboard.on_idle_peek = [&] {
        switch (++peeks) {
        case 1:
            EXPECT_EQ(p.console.row(1), "Tamburo klar");
            EXPECT_EQ(p.console.row(25), p.bios.problem_text);
            p.keyboard.type("Hej");  // into the reply line while there is no line
            break;
        case 2:
            EXPECT_EQ(p.console.row(1), "hej");
            EXPECT_EQ(p.console.row(25), p.bios.problem_text);
            p.bios.take_sent();
            p.bios.receive("\x31");  // the first byte of the line that is now open
            p.bios.problem_text = "";
            break;
        case 3:
            EXPECT_EQ(p.bios.take_sent(),
                      init_sequence + clear_display + lcd_at(1, 1) + "HEJ" + lcd_at(3, 1) + "H");
            EXPECT_EQ(p.console.row(25), "");
            p.bios.problem_text = gone;
            break;
        case 4:
            EXPECT_EQ(p.console.row(25), gone.substr(0, 79));
            EXPECT_EQ(p.console.row(1), "hej");
            EXPECT_EQ(p.console.row(2), "h");
            EXPECT_EQ(p.bios.take_sent(), "") << "nothing is set up while the line is away";
            p.keyboard.press(key_escape);
            break;
        }
    };
    IV_EVENT event = hot_key_event();
    Tamburo(&event);
    EXPECT_EQ(peeks, 4);
    EXPECT_TRUE(screen_as_before());
}

// The door's failure byte ends the pass: the keyboard poll that follows may take a key that is
// there, but its wait, when none is, must end at once rather than at the idle minute.
TEST_F(Popup, AfterTheDoorsFailureTheKeyboardPollDoesNotWait) {
    std::vector<std::time_t> wake_at;  // the wake second at each idle poll, less the clock's
    p.keyboard.on_idle_peek = [&] {
        wake_at.push_back(p.clock.wake_second - p.clock.now());
        if (wake_at.size() == 1) p.bios.receive("\xfe");
    };
    IV_EVENT event = hot_key_event();
    Tamburo(&event);
    ASSERT_EQ(wake_at.size(), 2u) << "the failure ends the pop-up in the pass that read it";
    EXPECT_EQ(wake_at[0], 60) << "the first wait already knows the idle minute";
    EXPECT_LE(wake_at[1], 0) << "the wait of the failing pass is due at once";
    EXPECT_TRUE(screen_as_before());
}

TEST_F(Popup, LightingRuleBeforeTheFirstKeyAfterTheDisplayWentDark) {
    std::strcpy(term.f_str[2], "Paket");
    struct Row {
        const char* what;
        int light;
        std::string door;
        Key key;
        std::string sent;
        std::uint8_t flag;
    };
    const Row rows[] = {
        {"a visitor key in the dark", 0, "\x31", Key{}, light_on + lcd_at(3, 1) + "H", 0},
        {"a visitor key in the light", 1, "\x31", Key{}, lcd_at(3, 1) + "H", 0},
        {"an operator key in the dark", 0, "", Key{'a', 0x1E},
         light_on + lcd_at(1, 1) + "\x1bK" + lcd_at(2, 1) + "\x1bK" + lcd_at(1, 1) + "A", 0},
        {"a function key in the dark", 0, "", key_f(3),
         light_on + lcd_at(1, 1) + "\x1bK" + lcd_at(2, 1) + "\x1bK" + lcd_at(1, 1) + "PAKET", 0},
        {"an arrow key in the dark lights it and stores nothing", 0, "", Key{0, 80}, light_on, 0},
        {"ESC in the dark", 0, "", key_escape, clear_display, 27},
        {"no key at all", 0, "", Key{}, "", 0},
        {"a received 253 is no key", 0, "\xfd", Key{}, "", 0},
        {"a received 254 is the door failure", 0, "\xfe", Key{}, "", 254},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FakeResidentPlatform fresh;
        std::strcpy(term.f_str[2], "Paket");
        term.light = static_cast<std::int16_t>(r.light);
        term.int_clean_flag = 1;
        term.OldTime = fresh.clock.now();
        fresh.bios.receive(r.door);
        if (r.key.ch || r.key.scan) fresh.keyboard.press(r.key);
        EXPECT_EQ(popup_pass(0), r.flag);
        EXPECT_EQ(fresh.bios.take_sent(), r.sent);
        EXPECT_EQ(term.light, (r.light || !r.sent.empty()) && r.flag != 27 ? 1 : r.light);
    }
}

TEST_F(Popup, AMinuteWithoutAKeyDarkensTheDisplayAndKeepsThePopupOpenEveryMinute) {
    in_conversation();
    term.int_clean_flag = 0;
    p.bios.receive("\x31");
    popup_pass(0);
    p.bios.take_sent();
    for (int minute = 1; minute <= 2; ++minute) {
        SCOPED_TRACE(minute);
        p.clock.milliseconds += 59'000;
        EXPECT_EQ(popup_pass(0), 0);
        EXPECT_EQ(p.bios.take_sent(), "") << "59 seconds are not yet a minute";
        p.clock.milliseconds += 1'000;
        EXPECT_EQ(popup_pass(0), 0);
        EXPECT_EQ(p.bios.take_sent(), init_sequence + clear_display + "\x1bR");
        EXPECT_EQ(term.light, 0);
        EXPECT_EQ(term.OldTime, p.clock.now());
        EXPECT_EQ(p.console.row(1), "Tamburo klar");
        EXPECT_EQ(p.console.row(2), "");
        EXPECT_EQ(term.ext_buffpek, 0);
        EXPECT_EQ(term.int_clean_flag, 0) << "the reply's flag keeps its value";
    }
    // The next key lights the display first; an arrow changes nothing, and the first letter of
    // the reply stands alone on its row, not over the rest of the ready text.
    p.keyboard.press(Key{0, 0x48});
    popup_pass(0);
    EXPECT_EQ(p.console.row(1), "Tamburo klar");
    p.keyboard.press(Key{'x', 0x2D});
    popup_pass(0);
    EXPECT_EQ(p.bios.take_sent().substr(0, 2), light_on);
    EXPECT_EQ(p.console.row(1), "x");
}

TEST_F(Popup, BothPollsOfOnePassCanEndTheConversationAndTheLaterFlagStands) {
    struct Row {
        const char* what;
        std::string door;
        Key key;
        std::uint8_t flag;
        std::vector<std::string> faults;
        std::string reply;
    };
    const Row rows[] = {
        {"door failure, then ESC", "\xfe", key_escape, 27, {"Fel p\x86 externt tangentbord"}, ""},
        {"door failure, then a key that is still handled", "\xfe", Key{'k', 0x25}, 254, {"Fel p\x86 externt tangentbord"}, "K"},
        {"a visitor key, then ESC", "\x31", key_escape, 27, {}, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FakeResidentPlatform fresh;
        term.light = 1;
        term.int_clean_flag = 1;
        term.OldTime = fresh.clock.now();
        fresh.bios.receive(r.door);
        fresh.keyboard.press(r.key);
        EXPECT_EQ(popup_pass(0), r.flag);
        EXPECT_EQ(fault_messages(fresh.console.printed()), r.faults);
        EXPECT_EQ(std::string(term.int_buff, r.reply.size()), r.reply);
    }
}

// As in the foreground program: the keys typed before the failure are handled, then the fault is
// shown once and the pop-up closes in order, the door unit's display included.
TEST_F(Popup, AKeyboardThatFailsEndsThePopupInOrderAfterItsKeys) {
    p.keyboard.on_idle_peek = [&] {
        if (p.keyboard.gone) return;
        p.keyboard.type("Hej");
        p.keyboard.gone = true;
    };
    IV_EVENT event = hot_key_event();
    Tamburo(&event);
    const std::string printed = p.console.printed();
    const std::string fault = "\nERROR !\n-------\nFel p\x86 internt tangentbord\nTamburoprogrammet avlutat.\n";
    EXPECT_NE(printed.find(fault), std::string::npos) << printed;
    EXPECT_EQ(printed.find("ERROR"), printed.rfind("ERROR")) << "once";
    EXPECT_EQ(std::string(term.int_buff, 3), "HEJ");
    EXPECT_LE(p.keyboard.peeks, 6) << "the loop ends on the failure";
    const std::string sent = p.bios.take_sent();
    EXPECT_EQ(sent.substr(sent.size() - closing.size()), closing);
    EXPECT_TRUE(screen_as_before());
}

TEST_F(Popup, EveryActivationUsesTheSameSettingsAndTheStateLivesOn) {
    p.keyboard.on_idle_peek = [&] { p.keyboard.press(key_escape); };
    std::strcpy(term.f_str[0], "Hej");
    term.clean_flag_onFxx = 1;
    IV_EVENT event = hot_key_event();
    Tamburo(&event);
    term.light = 0;
    Tamburo(&event);
    EXPECT_EQ(p.bios.calls, (std::vector<std::string>{"init 67 1", "init 67 1"}));
    EXPECT_STREQ(term.f_str[0], "Hej");
    EXPECT_EQ(term.clean_flag_onFxx, 1);
    EXPECT_EQ(term.light, 1) << "the opening lights the display";
    EXPECT_TRUE(screen_as_before());
}

TEST_F(Popup, EveryByteFromTheDoorInAnyOrderKeepsBothLinesWithinTheirBuffers) {
    std::mt19937 random(20261222);
    in_conversation();
    std::strcpy(term.f_str[4], "Leveranser: port 2 runt h\x94rnet, och en text som fyller raden");
    int ended_by_254 = 0;
    for (int round = 0; round < 20000; ++round) {
        std::uint8_t byte = static_cast<std::uint8_t>(random() % 256);
        p.bios.receive(std::string(1, static_cast<char>(byte)));
        switch (random() % 4) {
        case 0: p.keyboard.press(Key{static_cast<std::uint8_t>(random() % 256), static_cast<std::uint8_t>(2 + random() % 80)}); break;
        case 1: p.keyboard.press(random() % 2 ? key_erase : key_return); break;
        default: break;
        }
        const bool room = term.ext_buffpek < 79;
        const std::uint8_t flag = popup_pass(0);
        ASSERT_TRUE(flag == 0 || flag == 27 || flag == 254) << static_cast<int>(flag);
        if (flag == 254) ++ended_by_254;
        // A full line drops every byte but the erase code, 254 too.
        ASSERT_EQ(flag == 254, byte == 254 && room) << "round " << round;
        ASSERT_GE(term.ext_buffpek, 0);
        ASSERT_LE(term.ext_buffpek, 79);
        ASSERT_GE(term.int_buffpek, 0);
        ASSERT_LE(term.int_buffpek, 79);
        p.keyboard.keys.clear();
    }
    EXPECT_GT(ended_by_254, 0);
}

}  // namespace
