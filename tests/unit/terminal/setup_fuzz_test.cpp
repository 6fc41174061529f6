// Robustness of the setup reader: mutated and random files, reproducible from a fixed seed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "terminal/messages.h"
#include "terminal/setup.h"
#include "tests/fakes/fakes.h"

namespace {

namespace fs = std::filesystem;


// Builds thousands of damaged setup files, reads each with read_setup() and checks rules that must
// hold whatever the bytes are. Mutator makes a file from a seed or from noise, the test writes it
// to disk and reads it with the two variants in turn, and possible() judges the sequence of fault
// messages. Values usually carry over between reads of the same variant, so leftovers are tested
// as well. Final counts make sure that good files and each kind of fault really occurred.
const std::string texts = "Ring p\x86 klockan\nV\x84nta\nKom in\n\nTack\nSt\x84ngt\nHej\nF8\n";
// Starting files in different spellings: 2 as 0x2 and 02, numbers parted by spaces or blank lines,
// CR LF ends, a closing Ctrl-Z, a missing last newline. The second has no ninth text row, which
// only the foreground variant fills.
const std::vector<std::string> seeds = {
    "2\n1\n9600\n" + texts + "dir\n1\n",
    "2\n4\n1200\n" + texts + "0\n",
    "0x2 3 2400\r\n" + texts + "\r\n0\r\n\x1a",
    "02\n\n2\n\n110\n" + texts + "\n\n1",
};
// Bytes that steer the reader: line ends, CR, Ctrl-Z, signs, digits, base prefixes.
const std::string steering = "\n\n\n\r\x1a \t-+0123456789xX";

class Mutator {
public:
    explicit Mutator(unsigned seed) : random_(seed) {}

    std::string next() {
        if (pick(10) == 0) return random_bytes(pick(400));
        std::string file = seeds[pick(seeds.size())];
        for (std::size_t n = 1 + pick(6); n > 0; --n) mutate(file);
        return file;
    }

    // The bound must be at least 1, as 0 - 1 wraps to the largest size_t. Results run from 0 to
    // bound - 1.
    std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }

private:
    char any_byte() { return static_cast<char>(pick(256)); }
    char steering_byte() { return steering[pick(steering.size())]; }

    std::string random_bytes(std::size_t length) {
        std::string s;
        for (std::size_t i = 0; i < length; ++i) s += pick(2) ? any_byte() : steering_byte();
        return s;
    }

    void mutate(std::string& file) {
        // May equal the file's size: insert, erase and substr accept that position, but the two
        // overwriting cases need their check.
        const std::size_t at = pick(file.size() + 1);
        switch (pick(6)) {
        case 0: if (at < file.size()) file[at] = any_byte(); break;
        case 1: if (at < file.size()) file[at] = steering_byte(); break;
        case 2: file.insert(at, random_bytes(1 + pick(4))); break;
        case 3: file.erase(at, pick(20)); break;
        // 70 to 89 equal letters, lengths on both sides of what an 80-byte text row can hold.
        case 4: file.insert(at, std::string(70 + pick(20), 'a' + static_cast<char>(pick(26)))); break;
        case 5: file.insert(at, file.substr(at, pick(40))); break;
        }
    }

    std::mt19937 random_;
};

// The sequences of messages one read may give: a fault in the numbers before the texts, then
// perhaps the texts' fault; or the texts' fault alone; or the flag's alone.
bool possible(const std::vector<std::string>& seen, SetupVariant variant) {
    const bool res = variant == SetupVariant::resident;
    const std::string early[] = {msg::setup_version, res ? msg::setup_port_resident : msg::setup_port,
                                 res ? msg::setup_baud_resident : msg::setup_baud};
    auto is_early = [&](const std::string& m) { return std::find(std::begin(early), std::end(early), m) != std::end(early); };
    switch (seen.size()) {
    case 0: return true;
    case 1: return is_early(seen[0]) || seen[0] == msg::setup_strings || seen[0] == msg::setup_flag;
    case 2: return is_early(seen[0]) && seen[1] == msg::setup_strings;
    default: return false;
    }
}


TEST(SetupFuzz, AnyFileGivesValidValuesOrAFaultAndNeverBreaksARow) {
    const ScratchDir dir;
    const std::string path = (dir.path() / "setup.dat").string();

    Mutator mutator(20240615);
    SetupValues carried[2];  // each variant reads on into what its last read left, as F10 does
    std::map<std::string, int> seen_messages;
    int accepted = 0;
    constexpr int rounds = 6000;
    for (int round = 0; round < rounds; ++round) {
        const std::string file = mutator.next();
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before it is read; binary mode keeps CR and Ctrl-Z as they are.
        std::ofstream(path, std::ios::binary) << file;
        const auto variant = round % 2 ? SetupVariant::resident : SetupVariant::foreground;
        const bool res = variant == SetupVariant::resident;
        SetupValues& values = carried[round % 2];
        if (mutator.pick(8) == 0) values = SetupValues{};
        const SetupValues before = values;

        FakePlatform platform;
        const std::int16_t result = read_setup(values, variant, path.c_str());
        const std::vector<std::string> reported = fault_messages(platform.console.printed());
        SCOPED_TRACE("round " + std::to_string(round) + ", file: " + testing::PrintToString(file));

        ASSERT_EQ(result, reported.empty() ? 0 : res ? setup_fault_resident : setup_fault_foreground);
        ASSERT_TRUE(possible(reported, variant)) << testing::PrintToString(reported);
        // Each 80-byte row must hold a terminating zero, even after a fault, or later string calls
        // would run past its end.
        for (int rad = 0; rad < 10; ++rad) ASSERT_NE(std::memchr(values.f_str[rad], 0, 80), nullptr) << "row " << rad;
        // Rows the variant does not fill stay as they were.
        for (int rad = res ? 8 : 9; rad < 10; ++rad) ASSERT_EQ(std::memcmp(values.f_str[rad], before.f_str[rad], 80), 0);
        const bool pause = res && !reported.empty() && reported.back() == msg::setup_strings;
        ASSERT_EQ(platform.clock.delays, pause ? std::vector<unsigned>{2000} : std::vector<unsigned>{});
        if (!reported.empty() && reported.back() == msg::setup_flag) {
            ASSERT_EQ(values.clean_flag_onFxx, 0);
        }
        for (const auto& m : reported) ++seen_messages[m];

        if (result != 0) continue;
        ++accepted;
        ASSERT_GE(values.port, res ? 0 : 1);
        ASSERT_LE(values.port, res ? 3 : 4);
        // The resident variant keeps the speed code above five zero bits: code 5 is stored as
        // 0xA0, and 0xA0 >> 5 gives 5 again.
        const int code = res ? values.baud >> 5 : values.baud;
        ASSERT_GE(code, 0);
        ASSERT_LE(code, 7);
        if (res) {
            ASSERT_EQ(values.baud & 0x1F, 0);
            // The lower five bits of settings survive the read: 0x43 before, with baud 0xA0,
            // becomes 0x03 | 0xA0, which is 0xA3.
            ASSERT_EQ(values.settings, (before.settings & 0x1F) | values.baud);
        }
        ASSERT_TRUE(values.clean_flag_onFxx == 0 || values.clean_flag_onFxx == 1);
    }

    // The mutations must reach every path of the reader, or the invariants above prove little.
    EXPECT_GT(accepted, rounds / 50);
    // A message that never came up counts as 0, because operator[] creates the missing entry, so
    // the check fails for it.
    for (const char* m : {msg::setup_version, msg::setup_port, msg::setup_port_resident, msg::setup_baud,
                          msg::setup_baud_resident, msg::setup_strings, msg::setup_flag})
        EXPECT_GT(seen_messages[m], 10) << m;
}

}  // namespace
