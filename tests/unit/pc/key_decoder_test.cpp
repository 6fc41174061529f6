// The key decoder: terminal sequences, characters, Alt, ESC timing and hostile input into PC keys.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pc/key_decoder.h"

namespace {

constexpr Key esc_key{27, 0x01};
constexpr Key ext(std::uint8_t scan) { return Key{0, scan}; }

void feed(KeyDecoder& d, const std::string& bytes, std::int64_t at_ms) {
    d.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), at_ms);
}

std::vector<Key> drain(KeyDecoder& d) {
    std::vector<Key> keys;
    while (auto k = d.take()) keys.push_back(*k);
    return keys;
}

// Everything the bytes give, once any wait has run out.
std::vector<Key> decode(const std::string& bytes) {
    KeyDecoder d;
    feed(d, bytes, 0);
    d.expire(1000);
    return drain(d);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Key& k) {
    return os << "{ch " << int(k.ch) << ", scan 0x" << std::hex << int(k.scan) << std::dec << "}";
}

struct SequenceCase {
    const char* terminal;
    const char* bytes;
    std::uint8_t scan;
};

TEST(KeyDecoder, SequencesOfEachTerminalFamilyGiveOneExtendedKey) {
    const SequenceCase cases[] = {
        {"xterm F1", "\x1bOP", 59},        {"xterm F4", "\x1bOS", 62},       {"xterm F5", "\x1b[15~", 63},
        {"xterm F6", "\x1b[17~", 64},      {"xterm F9", "\x1b[20~", 67},     {"xterm F10", "\x1b[21~", 68},
        {"xterm F1 with no modifier", "\x1b[1;1P", 59},
        {"xterm Up", "\x1b[A", 72},        {"xterm Down", "\x1b[B", 80},     {"xterm Right", "\x1b[C", 77},
        {"xterm Left", "\x1b[D", 75},      {"xterm Home", "\x1b[H", 71},     {"xterm End", "\x1b[F", 79},
        {"xterm app Up", "\x1bOA", 72}, {"xterm app Home", "\x1bOH", 71},
        {"xterm app End", "\x1bOF", 79},   {"xterm Shift+Tab", "\x1b[Z", 0x0F},
        {"vt220 Find", "\x1b[1~", 71},     {"vt220 Insert", "\x1b[2~", 82},  {"vt220 Remove", "\x1b[3~", 83},
        {"vt220 Select", "\x1b[4~", 79},   {"vt220 Prev", "\x1b[5~", 73},    {"vt220 Next", "\x1b[6~", 81},
        {"vt220 F2", "\x1bOQ", 60},        {"vt220 F8", "\x1b[19~", 66},
        {"rxvt F1", "\x1b[11~", 59},       {"rxvt F4", "\x1b[14~", 62},      {"rxvt Home", "\x1b[7~", 71},
        {"rxvt End", "\x1b[8~", 79},
        {"linux F1", "\x1b[[A", 59},       {"linux F5", "\x1b[[E", 63},      {"linux F7", "\x1b[18~", 65},
        {"linux Home", "\x1b[1~", 71},     {"linux End", "\x1b[4~", 79},
        {"tmux F3", "\x1bOR", 61},         {"tmux Home", "\x1b[1~", 71},     {"tmux End", "\x1b[4~", 79},
        {"tmux PgDn", "\x1b[6~", 81},      {"tmux app Down", "\x1bOB", 80},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.bytes), std::vector<Key>{ext(c.scan)}) << c.terminal;
    }
}

// Shift, Ctrl and Alt give the codes of a PC keyboard, never the bare key: Shift+F1 is no call
// signal and Ctrl+F10 no command. Alt counts before Ctrl, Ctrl before Shift.
TEST(KeyDecoder, ModifiedKeysGiveThePcKeyboardsCodes) {
    const SequenceCase cases[] = {
        {"xterm Shift+F1", "\x1b[1;2P", 84},      {"xterm Ctrl+F1", "\x1b[1;5P", 94},
        {"xterm Alt+F1", "\x1b[1;3P", 104},       {"xterm Shift+F3", "\x1b[1;2R", 86},
        {"xterm Shift+F4", "\x1bO2S", 87},        {"old xterm Shift+F2", "\x1bO2Q", 85},
        {"xterm Shift+F5", "\x1b[15;2~", 88},     {"xterm Ctrl+F9", "\x1b[20;5~", 102},
        {"xterm Shift+F10", "\x1b[21;2~", 93},    {"xterm Ctrl+F10", "\x1b[21;5~", 103},
        {"xterm Alt+F10", "\x1b[21;3~", 113},     {"xterm Ctrl+Alt+F10", "\x1b[21;7~", 113},
        {"xterm Ctrl+Shift+F10", "\x1b[21;6~", 103}, {"xterm Meta+F2", "\x1b[1;9Q", 105},
        {"xterm Shift+Up", "\x1b[1;2A", 72},      {"xterm Ctrl+Left", "\x1b[1;5D", 115},
        {"xterm Ctrl+Right", "\x1b[1;5C", 116},   {"xterm Ctrl+Up", "\x1b[1;5A", 141},
        {"xterm Ctrl+Down", "\x1b[1;5B", 145},    {"xterm Alt+Up", "\x1b[1;3A", 152},
        {"xterm Ctrl+Home", "\x1b[1;5H", 119},    {"xterm Ctrl+End", "\x1b[1;5F", 117},
        {"xterm Ctrl+PgUp", "\x1b[5;5~", 132},    {"xterm Ctrl+PgDn", "\x1b[6;5~", 118},
        {"xterm Alt+Del", "\x1b[3;3~", 163},      {"xterm Shift+Ins", "\x1b[2;2~", 82},
        {"rxvt Shift+F3", "\x1b[25~", 86},        {"rxvt Shift+F10", "\x1b[34~", 93},
        {"rxvt Ctrl+F2", "\x1b[12^", 95},         {"rxvt Ctrl+Shift+F1", "\x1b[11@", 94},
        {"rxvt Ctrl+Shift+F3", "\x1b[25^", 96},   {"rxvt Shift+Del", "\x1b[3$", 83},
        {"rxvt Ctrl+Home", "\x1b[7^", 119},       {"rxvt Shift+Up", "\x1b[a", 72},
        {"rxvt Ctrl+Left", "\x1bOd", 115},        {"rxvt Alt+Up", "\x1b\x1b[A", 152},
        {"rxvt Alt+F1", "\x1b\x1b[11~", 104},     {"linux Shift+F8", "\x1b[32~", 91},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), std::vector<Key>{ext(c.scan)}) << c.terminal;
    // F11 and F12 in every form stay unread, as on a keyboard in standard mode; so do the 23~
    // and 24~ that rxvt and the Linux console also send for Shift+F1 and Shift+F2.
    for (const char* bytes : {"\x1b[23~", "\x1b[24~", "\x1b[23;2~", "\x1b[24^"})
        EXPECT_EQ(decode(bytes), std::vector<Key>{}) << bytes + 1;
    // Alt held over a sequence is forgotten once it is read: the next sequence is bare.
    EXPECT_EQ(decode("\x1b\x1b[A\x1b[A"), (std::vector<Key>{ext(152), ext(72)}));
}

TEST(KeyDecoder, PlainKeysGiveTheDosCharacterAndTheSwedishScanCode) {
    struct Case {
        const char* bytes;
        Key key;
    };
    const Case cases[] = {
        {"a", {'a', 0x1E}},          {"A", {'A', 0x1E}},          {"q", {'q', 0x10}},
        {"1", {'1', 0x02}},          {"0", {'0', 0x0B}},          {"@", {'@', 0x03}},
        {" ", {' ', 0x39}},          {"-", {'-', 0x35}},          {"<", {'<', 0x56}},
        {"\r", {13, 0x1C}},          {"\x7f", {8, 0x0E}},         {"\x08", {8, 0x0E}},
        {"\t", {9, 0x0F}},           {"\x06", {6, 0x21}},         {"\x05", {5, 0x12}},
        {"\x00", ext(0x03)},         {"\xC3\xA5", {0x86, 0x1A}},  {"\xC3\xA4", {0x84, 0x28}},
        {"\xC3\xB6", {0x94, 0x27}},  {"\xC3\x85", {0x8F, 0x1A}},  {"\xC3\x84", {0x8E, 0x28}},
        {"\xC3\x96", {0x99, 0x27}},  {"\xC2\xA3", {0x9C, 0x04}},  {"\xC3\xA9", {0x82, 0x00}},
    };
    for (const auto& c : cases) {
        std::string bytes = c.bytes[0] ? c.bytes : std::string(1, '\0');
        EXPECT_EQ(decode(bytes), std::vector<Key>{c.key}) << "bytes " << bytes;
    }
    EXPECT_EQ(decode("\x1b")[0].bios_word(), 0x011B);
    EXPECT_EQ(decode("\xC3\xA4")[0].bios_word(), 0x2884);
}

TEST(KeyDecoder, AltWithAKeyGivesItsBiosCode) {
    struct Case {
        const char* bytes;
        std::vector<Key> keys;
    };
    const Case cases[] = {
        {"\x1b" "1", {ext(0x78)}},        {"\x1b" "9", {ext(0x80)}},        {"\x1b" "0", {ext(0x81)}},
        {"\x1bq", {ext(0x10)}},           {"\x1bQ", {ext(0x10)}},           {"\x1bm", {ext(0x32)}},
        {"\x1b\xC3\xB6", {ext(0x27)}},    {"\x1b\x7f", {ext(0x0E)}},
        // Alt+^ would be code 27, the ESC that ends the program: it gives nothing.
        {"\x1b^", {}},
        // No Alt code: the two keys as typed.
        {"\x1b\xC3\xA9", {esc_key, Key{0x82, 0}}},
        // A control byte or a space cannot continue anything: ESC, then that key.
        {"\x1b\r", {esc_key, Key{13, 0x1C}}}, {"\x1b ", {esc_key, Key{' ', 0x39}}},
        {"\x1b\x1b", {esc_key, esc_key}},  {"\x1b\x1bq", {esc_key, ext(0x10)}},
        {"\x1b\x1b\x1b", {esc_key, esc_key, esc_key}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.keys) << "bytes " << c.bytes;
}

TEST(KeyDecoder, LoneEscIsToldFromASequenceByFiftyMilliseconds) {
    KeyDecoder d;
    EXPECT_EQ(d.due_in_ms(0), -1);
    feed(d, "\x1b", 100);
    EXPECT_EQ(d.due_in_ms(100), 50);
    EXPECT_EQ(d.due_in_ms(130), 20);
    d.expire(149);
    EXPECT_FALSE(d.has_key()) << "an ESC must wait in case a sequence follows";
    d.expire(150);
    EXPECT_EQ(drain(d), std::vector<Key>{esc_key});
    EXPECT_EQ(d.due_in_ms(150), -1);

    // Bytes of one sequence that come apart but each within the wait still make one key.
    feed(d, "\x1b", 200);
    feed(d, "[", 240);
    feed(d, "1", 280);
    feed(d, "~", 320);
    EXPECT_EQ(drain(d), std::vector<Key>{ext(71)});

    // A printable after the wait is ESC and then the character, not Alt.
    feed(d, "\x1b", 400);
    feed(d, "x", 460);
    EXPECT_EQ(drain(d), (std::vector<Key>{esc_key, Key{'x', 0x2D}}));

    // ESC ESC typed: both, once the wait is over.
    feed(d, "\x1b\x1b", 500);
    EXPECT_FALSE(d.has_key());
    d.expire(550);
    EXPECT_EQ(drain(d), (std::vector<Key>{esc_key, esc_key}));
}

namespace {
std::int64_t clock_at = 0;
int clock_reads = 0;
std::int64_t test_clock() {
    ++clock_reads;
    return clock_at;
}
}  // namespace

// Fed with the clock to ask, the decoder gives what it gives fed with the time, and asks only
// where a sequence is half read before the bytes or after them.
TEST(KeyDecoder, AClockToAskIsAskedOnlyWhereTimeCanMatter) {
    struct Step {
        const char* bytes;
        std::int64_t at;
        bool asks;
    };
    const Step steps[] = {
        {"ab", 100, false},       {"\x1b", 200, true},     {"[A", 240, true},      {"x\x1b", 300, true},
        {"[A", 360, true},        {"\xc3", 400, true},     {"\xa5z", 420, true},   {"\x1b[1;5", 500, true},
        {"A\x1b", 520, true},     {"\x1b", 600, true},     {"q", 700, true},       {"\x1bOP", 800, false},
    };
    KeyDecoder timed, asking;
    clock_reads = 0;
    for (const Step& step : steps) {
        const std::string bytes = step.bytes;
        feed(timed, bytes, step.at);
        clock_at = step.at;
        const int reads = clock_reads;
        asking.feed_timed_by(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), test_clock);
        EXPECT_EQ(clock_reads > reads, step.asks) << "at " << step.at;
        EXPECT_EQ(drain(asking), drain(timed)) << "at " << step.at;
        EXPECT_EQ(asking.due_in_ms(step.at + 10), timed.due_in_ms(step.at + 10)) << "at " << step.at;
    }
}

TEST(KeyDecoder, UnknownCutOffAndBrokenSequencesNeverLeakBytes) {
    const char* cases[] = {
        "\x1b[99~",      "\x1b[E",     "\x1b[G",        "\x1b[?1;2c",  "\x1b[200~",   "\x1b[27;5;13~",
        "\x1b[1;5",      "\x1b[",      "\x1bO",         "\x1b[[",      "\x1bO5",      "\x1b[1;2;3;4;5;6;7;8;9;10;11~",
        "\x1b[>0u",      "\x1b[12\x1b[", "\x1bOz",       "\x1b[1;5;2P", "\x1b[1;1000P", "\x1b[000000001~",
    };
    for (const char* bytes : cases) EXPECT_EQ(decode(bytes), std::vector<Key>{}) << "bytes " << bytes + 1;

    // A sequence broken by a new one: the new one counts, and a broken one by a byte: the byte counts.
    EXPECT_EQ(decode("\x1b[12\x1bOP"), std::vector<Key>{ext(59)});
    EXPECT_EQ(decode("\x1b[12\x1b"), std::vector<Key>{esc_key});
    EXPECT_EQ(decode("\x1b[12\r"), (std::vector<Key>{Key{13, 0x1C}}));
    // After a cut-off sequence the next keys come through unharmed.
    KeyDecoder d;
    feed(d, "\x1b[1;", 0);
    feed(d, "ab", 100);
    EXPECT_EQ(drain(d), (std::vector<Key>{Key{'a', 0x1E}, Key{'b', 0x30}}));
}

TEST(KeyDecoder, ReportsOfATerminalStillReportingAreNoKeys) {
    // Mouse reports in the old, SGR and urxvt forms, and focus reports, each followed by a key:
    // only the key comes out. The old form's three bytes may be anything, letters included.
    const char* cases[] = {"\x1b[M !!", "\x1b[M`ab", "\x1b[M#\x7f\x80", "\x1b[<0;12;5M", "\x1b[<0;12;5m",
                           "\x1b[32;12;5M", "\x1b[I",  "\x1b[O"};
    for (const char* bytes : cases)
        EXPECT_EQ(decode(std::string(bytes) + "x"), std::vector<Key>{(Key{'x', 0x2D})}) << "bytes " << bytes + 1;
}

TEST(KeyDecoder, BrokenUtf8AndCharactersOutsideTheCodePageAreDropped) {
    struct Case {
        const char* bytes;
        std::vector<Key> keys;
    };
    const Case cases[] = {
        {"\xE2\x82\xAC", {}},                       // the euro sign: not in the code page
        {"\xF0\x9F\x98\x80", {}},                   // an emoji
        {"\xE2\x98\xBA", {}},                       // the smiling face glyph of byte 1 is never typed
        {"\xA4", {}},                               // a stray continuation byte
        {"\xC0\x81", {}},                           // an overlong form
        {"\xE0\x81\x81", {}},                       // another overlong form
        {"\xED\xA0\x80", {}},                       // a surrogate
        {"\xFF\xFE", {}},
        {"\xC3" "a", {Key{'a', 0x1E}}},             // a lead byte cut short: the next byte counts
        {"\xE2\x82" "b", {Key{'b', 0x30}}},
        {"\xC3\x1bOP", {ext(59)}},
        {"x\xC3\xA4y", {Key{'x', 0x2D}, Key{0x84, 0x28}, Key{'y', 0x15}}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.keys) << "bytes " << c.bytes;
}

// The queue holds more keys than a terminal's buffer has bytes, and an ESC anywhere in it is
// seen without the keys before it being taken.
TEST(KeyDecoder, QueueIsBoundedAndResetForgetsEverything) {
    KeyDecoder d;
    ASSERT_GT(KeyDecoder::queue_size, 4096u);
    feed(d, std::string(4000, 'a') + "\x1b", 0);
    d.expire(1000);
    feed(d, "b", 1000);
    EXPECT_EQ(d.queued(), 4002u);
    EXPECT_TRUE(d.holds_esc());
    for (int i = 0; i < 4000; ++i) d.take();
    EXPECT_TRUE(d.holds_esc());
    EXPECT_EQ(d.take(), esc_key);
    EXPECT_FALSE(d.holds_esc());
    drain(d);

    feed(d, std::string(KeyDecoder::queue_size + 10, 'a'), 0);
    EXPECT_EQ(d.queued(), KeyDecoder::queue_size);
    EXPECT_EQ(d.room(), 0u);
    EXPECT_EQ(drain(d).size(), KeyDecoder::queue_size);

    feed(d, "\x1b\x1b", 0);
    d.expire(1000);
    EXPECT_TRUE(d.holds_esc());
    d.reset();
    EXPECT_FALSE(d.holds_esc());

    feed(d, "xy\x1b[1", 0);
    d.reset();
    EXPECT_FALSE(d.has_key());
    EXPECT_EQ(d.due_in_ms(0), -1);
    feed(d, "A", 1);
    EXPECT_EQ(drain(d), (std::vector<Key>{Key{'A', 0x1E}}));
}

TEST(KeyDecoder, RandomBytesNeitherCrashNorOverflowNorWedgeIt) {
    std::mt19937 random(20240601);
    KeyDecoder d;
    std::int64_t now = 0;
    // Bytes biased towards the ones that start and continue sequences.
    const std::uint8_t interesting[] = {0x1B, '[', 'O', '~', ';', '1', '2', 0xC3, 0xE2, 0x82, 0xA4, 0x7F, 0};
    for (int round = 0; round < 20000; ++round) {
        std::uint8_t chunk[12];
        std::size_t n = random() % sizeof chunk + 1;
        for (std::size_t i = 0; i < n; ++i)
            chunk[i] = random() % 2 ? interesting[random() % sizeof interesting] : static_cast<std::uint8_t>(random());
        d.feed(chunk, n, now);
        now += random() % 80;
        if (random() % 3 == 0) d.expire(now);
        ASSERT_LE(d.queued(), KeyDecoder::queue_size);
        int due = d.due_in_ms(now);
        ASSERT_LE(due, KeyDecoder::esc_wait_ms);
        if (random() % 4 == 0) drain(d);
    }
    drain(d);
    // Whatever state it was left in, a pause and then a key sequence decode as usual.
    d.expire(now + KeyDecoder::esc_wait_ms);
    drain(d);
    feed(d, "\x1bOP", now + 100);
    EXPECT_EQ(drain(d), std::vector<Key>{ext(59)});
}
