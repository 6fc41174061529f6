// The PC the session host plays: whole keys out of the terminal's bytes, the keyboard chain that
// takes them, the timer chain's due work.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/hook_chain.h"
#include "host/key_splitter.h"
#include "session/protocol.h"
#include "tests/fakes/fake_copy.h"

namespace {

std::string hex_of(const std::string& s) {
    std::string h;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x ", c);
        h += b;
    }
    return h;
}

std::vector<std::size_t> units(const std::string& s, bool at_end) {
    std::vector<std::size_t> out;
    auto p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = KeySplitter::unit_length(p + i, s.size() - i, at_end);
        if (n == 0) {
            out.push_back(0);
            break;
        }
        out.push_back(n);
        i += n;
    }
    return out;
}

TEST(KeySplitter, CutsKeysWholeAndWaitsForOneCutOffByTheRead) {
    struct Case {
        std::string bytes;
        bool at_end;
        std::vector<std::size_t> units;
    } cases[] = {
        {"a\x1b" "1b", false, {1, 2, 1}},
        {"\x1b[27;3;49~\x1b[49;3u", false, {10, 7}},
        {"\x1b[1;5A\x1bOP", false, {6, 3}},
        {"\x1b[[A", false, {4}},
        {"\xc2\xb1\xc3\xb1", false, {2, 2}},           // ± ñ
        {"\xe2\x82\xac\xf0\x9f\x98\x80", false, {3, 4}},  // a euro sign, an emoji
        {"\x1b", false, {0}},                          // may be Alt with the next read
        {"\x1b", true, {1}},
        {"x\x1b[27;3", false, {1, 0}},
        {"x\x1b[27;3", true, {1, 6}},
        {"\xc2", false, {0}},
        {"\xc2", true, {1}},
        {"\xc2" "a", false, {1, 1}},  // a broken character is a unit of its own
        {"\xb1\x80\xff", false, {1, 1, 1}},
        {"\x1b\x1b" "1", false, {1, 2}},  // ESC, then Alt+1
        {"\x1b\r", false, {1, 1}},
        {"\x1b[12\x01", false, {4, 1}},  // a sequence broken by a control byte ends before it
        {"\x1b\xc3\xa5", false, {3}},     // Alt+å
    };
    for (const Case& c : cases) EXPECT_EQ(units(c.bytes, c.at_end), c.units) << c.bytes;
}

// Any bytes, cut into reads anywhere: the units put back together are the bytes, in order, and a
// unit held at the end of a read is never longer than what is left.
TEST(KeySplitter, UnitsOfAnyStreamInAnyReadsAreTheStreamItself) {
    std::mt19937 random(11);
    const std::string alphabet = std::string("\x1b[O;1u~27349\xc2\xb1\xe2\x82\xac\xf0\x9f\x80\x98\x07 a", 25);
    for (int round = 0; round < 2000; ++round) {
        std::string stream;
        int length = static_cast<int>(random() % 64);
        for (int i = 0; i < length; ++i)
            stream += random() % 4 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
        std::string out, held;
        for (std::size_t at = 0; at < stream.size();) {
            std::size_t n = 1 + random() % 8;
            std::string read = held + stream.substr(at, n);
            at += n;
            held.clear();
            auto p = reinterpret_cast<const std::uint8_t*>(read.data());
            for (std::size_t i = 0; i < read.size();) {
                std::size_t unit = KeySplitter::unit_length(p + i, read.size() - i, false);
                ASSERT_LE(unit, read.size() - i);
                if (unit == 0) {
                    held = read.substr(i);
                    break;
                }
                out += read.substr(i, unit);
                i += unit;
            }
        }
        // The hold runs out: what is left goes as it is.
        auto p = reinterpret_cast<const std::uint8_t*>(held.data());
        for (std::size_t i = 0; i < held.size();) {
            std::size_t unit = KeySplitter::unit_length(p + i, held.size() - i, true);
            ASSERT_GT(unit, 0u);
            out += held.substr(i, unit);
            i += unit;
        }
        ASSERT_EQ(hex_of(out), hex_of(stream));
    }
}

TEST(KeySplitter, AltOneIsOneWordInEveryFormAndNothingElseIs) {
    KeySplitter splitter;
    auto word = [&](const std::string& s) {
        return splitter.key_word(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    for (const char* alt1 : {"\x1b" "1", "\x1b[27;3;49~", "\x1b[49;3u", "\x1b[49;3:1u"}) EXPECT_EQ(word(alt1), 0x7800) << alt1;
    struct Case {
        std::string bytes;
        std::uint16_t word;
    } cases[] = {
        {"1", 0x0231},
        {"\xc2\xb1", 0x00F1},  // ± is a character of its own (code page 437 0xF1)
        {"\xc3\xb1", 0x00A4},  // ñ
        {"\xb1", 0},            // a lone 0x80-0xFF byte is no key, never meta-1
        {"\x1b", 0x011B},
        {"\x1b[49u", 0x0231},      // the modified form without modifiers
        {"\x1b[97;5u", 0x1E01},    // Ctrl+a
        {"\x1b[27;5;97~", 0x1E01},
        {"\x1b[A", 0x4800},
        {"\x1b[1;2;3;4u", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(word(c.bytes), c.word) << c.bytes;
}

// A PC memory with the host's vector entries and room for copies' blocks.
class Pc : public ::testing::Test {
protected:
    Pc() : memory(pc_memory_size), pc(memory.data()) {
        for (int n = 0; n < 256; ++n) set_vector(n, FarPtr{static_cast<std::uint16_t>(0x1000 + 4 * n), 0xF000});
    }
    void set_vector(int n, FarPtr v) { std::memcpy(&memory[4 * n], &v, sizeof v); }
    FarPtr vector(int n) const {
        FarPtr v;
        std::memcpy(&v, &memory[4 * n], sizeof v);
        return v;
    }
    std::uint8_t* at(std::uint16_t seg, std::uint16_t off) { return &memory[seg * 16u + off]; }

    // A copy in segment seg hooking the timer and keyboard (newest on top), with one key and
    // one time entry.
    void install(std::uint16_t seg, std::uint16_t psp, IV_KEY key, IV_TIME time) {
        FakeCopy copy;
        copy.segment = seg;
        copy.psp = psp;
        copy.key = key;
        copy.time = time;
        lay_copy(memory.data(), copy);
    }
    IV_CTRL& block(std::uint16_t seg) { return *reinterpret_cast<IV_CTRL*>(at(seg, 0x100)); }
    IV_TIME& time_entry(std::uint16_t seg) { return *reinterpret_cast<IV_TIME*>(at(seg, 0x300)); }

    std::vector<std::uint8_t> memory;
    PcMemory pc;
    std::set<std::uint16_t> live{1, 2};
    CopyAlive alive = [this](std::uint16_t psp) { return live.count(psp) > 0; };
    static constexpr IV_KEY alt1{0, 0x78, 1};
    static constexpr IV_TIME never{0, 0};
};

TEST_F(Pc, TheNewestHookThatCanTakeAKeyTakesItTheOthersPassItOn) {
    install(0x1000, 1, alt1, never);
    install(0x2000, 2, alt1, never);
    auto taken = offer_key(pc, 0x7800, alive);
    ASSERT_TRUE(taken);
    EXPECT_EQ(+taken->psp, 2);
    EXPECT_EQ(block(0x2000).key_event.word(), 0x7800);
    EXPECT_EQ(block(0x1000).key_event.word(), 0);
    EXPECT_FALSE(offer_key(pc, 0x0231, alive));  // in no table
    // With its event still pending the newer block lets the next one pass to the older.
    taken = offer_key(pc, 0x7800, alive);
    ASSERT_TRUE(taken);
    EXPECT_EQ(+taken->psp, 1);
    EXPECT_FALSE(offer_key(pc, 0x7800, alive));
}

TEST_F(Pc, DisabledSuspendedAndDeadBlocksAreWalkedThrough) {
    install(0x1000, 1, alt1, never);
    install(0x2000, 2, alt1, never);
    block(0x2000).enabled = 0;
    EXPECT_EQ(offer_key(pc, 0x7800, alive)->psp, 1);
    block(0x1000).key_event = IV_KEY{};
    block(0x2000).enabled = 1;
    live.erase(2);
    EXPECT_EQ(offer_key(pc, 0x7800, alive)->psp, 1);
    block(0x1000).key_event = IV_KEY{};
    block(0x1000).awake = 0;  // suspended: only an entry of action 3 counts
    EXPECT_FALSE(offer_key(pc, 0x7800, alive));
    reinterpret_cast<IV_KEY*>(at(0x1000, 0x200))->action = 3;
    EXPECT_EQ(offer_key(pc, 0x7800, alive)->psp, 1);
    // A dead copy's blocks are disabled in place; the chain still passes them.
    live.insert(2);
    block(0x1000).key_event = IV_KEY{};
    EXPECT_EQ(disable_copy(pc, 2), 1);
    EXPECT_EQ(+block(0x2000).enabled, 0);
    EXPECT_EQ(offer_key(pc, 0x7800, alive)->psp, 1);
}

TEST_F(Pc, ACopyThatDiedIsUnhookedWhereNoHookLiesAboveIt) {
    FarPtr host_timer = vector(0x08), host_keyboard = vector(0x09);
    install(0x1000, 1, alt1, never);
    install(0x2000, 2, alt1, never);
    // The older one, under the newer: disabled in place, still passed through.
    EXPECT_FALSE(unhook_copy(pc, 1));
    EXPECT_EQ(+block(0x1000).enabled, 0);
    EXPECT_EQ(chain_blocks(pc, Chain::keyboard).size(), 2u);
    // The newer one on top: the vectors go back to the older one, as its removal would leave
    // them; then the older one is on top and goes too.
    EXPECT_TRUE(unhook_copy(pc, 2));
    EXPECT_EQ(vector(0x09), (FarPtr{0x14, 0x1000}));
    EXPECT_TRUE(unhook_copy(pc, 1));
    EXPECT_EQ(vector(0x08), host_timer);
    EXPECT_EQ(vector(0x09), host_keyboard);
    EXPECT_TRUE(chain_blocks(pc, Chain::keyboard).empty());
}

TEST_F(Pc, AWalkEndsAtAnEntryWithoutABlockOrAfterSixteenSteps) {
    install(0x1000, 1, alt1, never);
    // A foreign hook above it whose entry leads to no block hides it.
    const std::uint8_t foreign[4] = {0xEB, 0x02, 0x00, 0x05};
    std::memcpy(at(0x3000, 0x20), foreign, 4);
    set_vector(0x09, FarPtr{0x20, 0x3000});
    EXPECT_FALSE(offer_key(pc, 0x7800, alive));
    EXPECT_TRUE(chain_blocks(pc, Chain::keyboard).empty());
    // Offsets at the limits are passed over, not read past the segment.
    set_vector(0x09, FarPtr{0xFFFD, 0x1000});
    EXPECT_TRUE(chain_blocks(pc, Chain::keyboard).empty());
    // A block whose prev_vec leads back to itself: the walk stops after sixteen steps.
    set_vector(0x09, FarPtr{0x14, 0x1000});
    block(0x1000).prev_vec.pkeybd = FarPtr{0x14, 0x1000};
    EXPECT_EQ(chain_blocks(pc, Chain::keyboard).size(), static_cast<std::size_t>(chain_max_steps));
    // The top of the address space is no way out of the memory.
    set_vector(0x09, FarPtr{0xFFF0, 0xFFFF});
    EXPECT_TRUE(chain_blocks(pc, Chain::keyboard).empty());
}

TEST_F(Pc, TheTimeOfDayEntryIsDueOnceAndAKeyEventWithIt) {
    install(0x1000, 1, alt1, IV_TIME{1, 2});
    std::int32_t now = 500000;
    auto due = due_activation(pc, now, alive);
    ASSERT_TRUE(due);
    EXPECT_FALSE(due->by_key);
    EXPECT_EQ(+due->event.time_action, 2);
    EXPECT_EQ(+due->event.time_index, 0);
    EXPECT_EQ(due->event.key.word(), 0);
    EXPECT_EQ(+due->event.time, now);
    mark_delivered(pc, *due, now);
    EXPECT_EQ(+time_entry(0x1000).ticks, 1 | 1 << 30);
    EXPECT_FALSE(due_activation(pc, now + 1, alive));
    EXPECT_FALSE(next_time_due(pc, now, alive));

    ASSERT_TRUE(offer_key(pc, 0x7800, alive));
    due = due_activation(pc, now, alive);
    ASSERT_TRUE(due);
    EXPECT_TRUE(due->by_key);
    EXPECT_EQ(due->event.key.word(), 0x7800);
    EXPECT_EQ(+due->event.key.action, 1);
    EXPECT_EQ(+due->event.time_action, 0);
    block(0x1000).no_call = 1;
    EXPECT_FALSE(due_activation(pc, now, alive));
    block(0x1000).no_call = 0;
    finish_activation(pc, *due);
    EXPECT_EQ(block(0x1000).key_event.word(), 0);
    EXPECT_FALSE(due_activation(pc, now, alive));
}

TEST_F(Pc, FutureAndPeriodicEntriesTellWhenToWake) {
    install(0x1000, 1, alt1, IV_TIME{1000, 2});
    EXPECT_FALSE(due_activation(pc, 999, alive));
    EXPECT_EQ(next_time_due(pc, 10, alive), 1000);
    EXPECT_TRUE(due_activation(pc, 1000, alive));

    install(0x2000, 2, alt1, IV_TIME{18, 1});
    auto due = due_activation(pc, 2000, alive);  // the newest first: the periodic one
    ASSERT_TRUE(due);
    EXPECT_EQ(+due->psp, 2);
    EXPECT_EQ(+due->event.time_action, 1);
    mark_delivered(pc, *due, 2000);
    EXPECT_EQ(next_time_due(pc, 2000, alive), 2001);  // the older entry is due already
    live.erase(1);
    EXPECT_EQ(next_time_due(pc, 2000, alive), 2018);
    EXPECT_FALSE(due_activation(pc, 2017, alive));
    EXPECT_TRUE(due_activation(pc, 2018, alive));
}

TEST(BiosTicks, CountEighteenPointTwoASecondFromMidnight) {
    EXPECT_EQ(ticks_at(0), 0);
    EXPECT_EQ(ticks_at(1000), 18);
    EXPECT_EQ(ticks_at(3600 * 1000), 65543);
    EXPECT_EQ(ticks_at(86400000 - 1), 0x1800AF);
    for (std::int32_t t : {1, 18, 19, 65543, 1000000})
        EXPECT_TRUE(ticks_at(tick_start_ms(t)) == t && ticks_at(tick_start_ms(t) - 1) == t - 1) << t;
}

}  // namespace
