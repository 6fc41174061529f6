// The setup-file reader against a table of files: result, messages in order, values read.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "terminal/messages.h"
#include "terminal/setup.h"
#include "tests/fakes/fakes.h"

namespace {

namespace fs = std::filesystem;
using V = SetupVariant;

// Each row gets its own line break, the last one too, so lines({"", ""}) gives two empty text
// lines and whatever is appended starts on a fresh line.
std::string lines(const std::vector<std::string>& rows) {
    std::string s;
    for (const auto& r : rows) s += r + "\n";
    return s;
}

// One row for each of eight texts, as code-page-437 bytes: \x86 is å and \x84 is ä. The fifth is
// empty on purpose, since an empty text is valid and must still take up its row.
const std::vector<std::string> texts = {
    "Ring p\x86 klockan", "V\x84nta lite", "Kom in", "Tack", "", "St\x84ngt", "Hej d\x86", "F8 text",
};
// Ends in a line break, so what a case adds next is the ninth line. For the foreground reader that
// line is the command: adding "\n0\n" means an empty command and then flag 0. The constants here
// are built from one another in the order they stand, so each must stay below those it uses.
const std::string eight_texts = lines(texts);
// The two layouts differ by one line: the foreground file has the command between the eight texts
// and the flag, the resident file goes straight to the flag.
const std::string foreground_file = "2\n1\n9600\n" + eight_texts + "dir /w\n" + "1\n";
const std::string resident_file = "2\n1\n9600\n" + eight_texts + "1\n";
// The two sides of the length limit: 79 characters are the longest text accepted, 80 are refused.
const std::string long79(79, 'x');
const std::string long80(80, 'y');

// A per-test directory that holds the setup files.
class SetupFile : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, not in the order written here.
    // scratch must stay above dir, and dir above path, or the path would be built from something
    // not yet constructed.
    SetupFile() : dir(scratch.path()), path((dir / "setup.dat").string()) {}

    // The stream is a temporary, closed at the end of the statement, so the content is on disk
    // before the reader opens the file. Opening it truncates, so a shorter file leaves nothing of
    // a longer one behind.
    void write(const std::string& content) const { std::ofstream(path, std::ios::binary) << content; }
    std::int16_t read(V variant) { return read_setup(values, variant, path.c_str()); }
    // Covers what has been printed since the fixture was built, not just by the last read; tests
    // that read several times expect the messages of all the reads together.
    std::vector<std::string> reported() const { return fault_messages(platform.console.printed()); }

    FakePlatform platform;
    SetupValues values;
    ScratchDir scratch;
    fs::path dir;
    std::string path;
};

// One table entry: a file's bytes, the variant that reads them and what must come out. The members
// after reported have defaults, so an entry may stop early and leave the rest unclaimed.
struct Case {
    const char* name;
    V variant;
    std::string file;
    std::vector<std::string> reported;  // in order; empty means the file was accepted
    // No value here means that the entry makes no claim about that field, which is different from
    // claiming 0.
    std::optional<int> port{}, baud{}, settings{}, flag{};
    std::vector<std::string> rows{};    // rows 0, 1, ... as far as given
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Case. Without
// it a failure would show the parameter as raw bytes instead of the entry's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr auto fg = V::foreground;
constexpr auto res = V::resident;

// The foreground keeps the port as written and a speed code 0-7. The resident keeps the port less
// one and the code in the top three bits: port 1 at 9600 gives 0, 7 << 5 = 0xE0, and 0xE3 with the
// low bits 0x03. A number ends at the first character that doesn't belong to it, and that one
// character is lost: "two" leaves "wo" as the first text. The huge numbers would pass if cut
// short: 4294967298 is 2^32 + 2, 65537 is 2^16 + 1.
const Case cases[] = {
    {"ForegroundFile", fg, foreground_file, {}, 1, 7, {}, 1, [] { auto r = texts; r.push_back("dir /w"); return r; }()},
    {"ResidentFile", res, resident_file, {}, 0, 0xE0, 0xE3, 1, texts},
    {"VersionWithLeadingZero", fg, "02\n4\n110\n" + eight_texts + "\n0\n", {}, 4, 0, {}, 0},
    {"VersionInHex", fg, "0x2\n1\n9600\n" + eight_texts + "\n0\n", {}, 1, 7},
    {"VersionThreeStillReadsTheTexts", fg, "3\n2\n9600\n" + eight_texts + "\n1\n", {msg::setup_version},
     1, 0, {}, 0, {"2", "9600", texts[0], texts[1]}},
    {"VersionNotANumber", fg, "two\n1\n9600\n" + eight_texts + "\n0\n", {msg::setup_version}, {}, {}, {}, {}, {"wo"}},
    {"HugeVersionIsNotTwo", fg, "4294967298\n1\n9600\n" + eight_texts + "\n0\n", {msg::setup_version}},
    {"PortZero", fg, "2\n0\n9600\n" + eight_texts + "\n1\n", {msg::setup_port}, 1, 0, {}, 0, {"9600", texts[0]}},
    {"PortFive", fg, "2\n5\n9600\n" + eight_texts + "\n1\n", {msg::setup_port}, 1},
    {"PortNotANumber", fg, "2\nCOM1\n9600\n" + eight_texts + "\n1\n", {msg::setup_port}, 1, {}, {}, {}, {"OM1"}},
    {"HugePortIsOutOfRange", fg, "2\n65537\n9600\n" + eight_texts + "\n1\n", {msg::setup_port}, 1},
    {"ResidentPortFourIsBiosThree", res, "2\n4\n2400\n" + eight_texts + "0\n", {}, 3, 0xA0, 0xA3, 0},
    {"ResidentPortFive", res, "2\n5\n9600\n" + eight_texts + "0\n", {msg::setup_port_resident}, 1, 0, 0xE3},
    {"SpeedHundred", fg, "2\n1\n100\n" + eight_texts + "\n1\n", {msg::setup_baud}, 1, 7, {}, 0, texts},
    {"SpeedNotANumber", fg, "2\n1\nfast\n" + eight_texts + "\n1\n", {msg::setup_baud}, 1, 7, {}, 0, {"ast", texts[0]}},
    {"ResidentSpeedHundred", res, "2\n1\n100\n" + eight_texts + "1\n", {msg::setup_baud_resident}, 0, 0xE0, 0xE3, 0},
    {"Resident1200KeepsTheLowBits", res, "2\n1\n1200\n" + eight_texts + "0\n", {}, 0, 0x80, 0x83, 0},
    {"ThreeNumbersOnOneLine", fg, "2 3 4800\n" + eight_texts + "\n0\n", {}, 3, 6, {}, 0, texts},
    {"NumbersAcrossEmptyLines", fg, "\n  2\n\n\t1\n\n300\n" + eight_texts + "\n\n\n0 trailing words\n", {}, 1, 2, {}, 0, texts},
    // Blanks and tabs a hand editor leaves behind the speed go with its line break; anything
    // else there keeps the reading of one thrown-away character, the rest being F1's text.
    {"BlanksAfterTheSpeedAreSkipped", fg, "2\n1\n9600 \t \n" + eight_texts + "dir\n0\n", {}, 1, 7, {}, 0,
     [] { auto r = texts; r.push_back("dir"); return r; }()},
    {"BlanksAfterTheSpeedBeforeCrLf", fg, "2\r\n1\r\n9600  \r\nRing\r\n" + lines({"", "", "", "", "", "", "", ""}) + "1\r\n",
     {}, 1, 7, {}, 1, {"Ring", ""}},
    {"ThreeNumbersAndABlankOnOneLine", res, "2 3 4800 \n" + eight_texts + "0\n", {}, 2, 0xC0, 0xC3, 0, texts},
    {"TextAfterTheSpeedIsTheFirstText", fg, "2\n1\n9600 Ring\n" + lines({"2", "3", "4", "5", "6", "7", "8"}) + "cmd\n0\n",
     {}, 1, 7, {}, 0, {"Ring", "2", "3", "4", "5", "6", "7", "8", "cmd"}},
    {"BlanksThenTextAfterTheSpeedLoseOneBlank", fg, "2\n1\n9600  \tRing\n" + lines({"2", "3", "4", "5", "6", "7", "8"}) + "\n1\n",
     {}, 1, 7, {}, 1, {" \tRing", "2"}},
    {"BlanksAtTheEndOfTheFileAfterTheSpeed", fg, "2\n1\n9600  ", {msg::setup_strings}, 1, 7},
    {"TextOf79Characters", fg, "2\n1\n9600\n" + long79 + "\n" + lines({"", "", "", "", "", "", ""}) + long79 + "\n1\n",
     {}, 1, 7, {}, 1, {long79, "", "", "", "", "", "", "", long79}},
    {"TextOf80CharactersStopsTheReading", fg, "2\n1\n9600\nok\n" + long80 + "\nnext\n" + eight_texts + "1\n",
     {msg::setup_strings}, 1, 7, {}, 0, {"ok", long80.substr(0, 79), ""}},
    {"ResidentTextOf80Characters", res, "2\n1\n9600\n" + long80 + "\n" + eight_texts + "1\n",
     {msg::setup_strings}, 0, 0xE0, 0xE3, 0},
    {"EmptyNinthLineMeansNoCommand", fg, "2\n1\n9600\n" + eight_texts + "\n0\n", {}, 1, 7, {}, 0,
     [] { auto r = texts; r.push_back(""); return r; }()},
    {"TooFewTextLines", fg, "2\n1\n9600\none\ntwo\n0\n", {msg::setup_strings}, 1, 7, {}, 0, {"one", "two", "0"}},
    {"NothingAfterTheSpeed", fg, "2\n1\n9600", {msg::setup_strings}, 1, 7},
    {"FlagTwo", fg, "2\n1\n9600\n" + eight_texts + "\n2\n", {msg::setup_flag}, 1, 7, {}, 0},
    {"FlagMissing", fg, "2\n1\n9600\n" + eight_texts + "\n", {msg::setup_flag}, 1, 7, {}, 0},
    {"FlagNegative", res, "2\n1\n9600\n" + eight_texts + "-1\n", {msg::setup_flag}, 0, 0xE0, 0xE3, 0},
    {"VersionAndTextFaultsBothReported", fg, "9\n" + long80 + "\n", {msg::setup_version, msg::setup_strings}},
    {"SpeedAndTextFaultsBothReported", res, "2\n2\n19200\nF1\nF2", {msg::setup_baud_resident, msg::setup_strings},
     1, 0xE0, 0xE3, 0, {"F1"}},
    {"CrLfLineEnds", fg, "2\r\n1\r\n9600\r\nRing\r\n\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\ncmd\r\n1\r\n", {}, 1, 7, {}, 1,
     {"Ring", "", "3", "4", "5", "6", "7", "8", "cmd"}},
    {"CrInsideATextIsDropped", fg, "2\n1\n9600\nA\rB\n" + eight_texts + "0\n", {}, 1, 7, {}, 0, {"AB", texts[0]}},
    {"CtrlZEndsTheFile", fg, foreground_file + "\x1a" + "garbage " + long80, {}, 1, 7, {}, 1},
    {"CtrlZRightAfterTheFlag", fg, "2\n1\n9600\n" + eight_texts + "\n1\x1a\n\n", {}, 1, 7, {}, 1},
    {"CtrlZInsideATextLine", fg, "2\n1\n9600\nRing\nV\x1a\x84nta\n" + eight_texts + "0\n", {msg::setup_strings},
     1, 7, {}, 0, {"Ring", "V"}},
    {"CtrlZBeforeTheVersion", fg, "\x1a" + foreground_file, {msg::setup_version, msg::setup_strings}},
    {"ForegroundFileReadByResident", res, "2\n3\n4800\n" + eight_texts + "\n1\n", {}, 2, 0xC0, 0xC3, 1, texts},
    {"ResidentFileReadByForeground", fg, resident_file, {msg::setup_flag}, 1, 7, {}, 0,
     [] { auto r = texts; r.push_back("1"); return r; }()},
};

// Files saved as UTF-8 by a modern editor read as their code-page-437 equivalent; a character
// the code page lacks makes its line faulty. Code-page-437 files are the cases above.
const std::string eight_ascii = lines({"one", "two", "three", "four", "five", "six", "seven", "eight"});
const std::string aa = "\xC3\xA4";       // ä in UTF-8
// A character code page 437 has no place for, used to make a chosen line faulty in a file that is
// otherwise good UTF-8.
const std::string en_dash = "\xE2\x80\x93";
// Expected rows are code-page-437 bytes, and lengths count after conversion: 79 times ä is 158
// bytes in the file but still fits. The encoding is judged for the whole file up to Ctrl-Z, so in
// the broken file even the well-formed ä of the first text stays as its two bytes. When adding
// entries, mind that a \x escape swallows every hex digit behind it; the byte order mark is a
// literal of its own because a "2" follows.
const Case utf8_cases[] = {
    {"Utf8TextsBecomeCp437", fg, "2\n1\n9600\nV" + aa + "lkommen! N\xC3\xA5gon kommer\n" +
     lines({"\xC3\x96ppet \xC3\x85\xC3\x84\xC3\x96", "", "", "", "", "", ""}) + "echo \xC3\xB6\n1\n", {}, 1, 7, {}, 1,
     {"V\x84lkommen! N\x86gon kommer", "\x99ppet \x8F\x8E\x99", "", "", "", "", "", "", "echo \x94"}},
    {"Utf8WithByteOrderMark", fg, "\xEF\xBB\xBF" "2\n2\n1200\n" + aa + "\n" + eight_ascii + "0\n", {}, 2, 4, {}, 0,
     {"\x84", "one"}},
    {"Utf8LengthCountsCp437Characters", fg, "2\n1\n9600\n" + [] { std::string t; for (int i = 0; i < 79; ++i) t += aa; return t; }() +
     "\n" + lines({"", "", "", "", "", "", "", ""}) + "0\n", {}, 1, 7, {}, 0, {std::string(79, '\x84'), ""}},
    {"Utf8TextOf80CharactersIsTooLong", fg, "2\n1\n9600\n" + [] { std::string t; for (int i = 0; i < 80; ++i) t += aa; return t; }() +
     "\n" + eight_ascii + "0\n", {msg::setup_strings}, 1, 7},
    {"CharacterCp437LacksInATextStopsTheTexts", fg, "2\n1\n9600\nV" + aa + "nta\nKom in " + en_dash + " d\xC3\xB6rren\n" +
     eight_ascii + "0\n", {msg::setup_strings}, 1, 7, {}, 0, {"V\x84nta"}},
    {"CharacterCp437LacksInTheCommand", fg, "2\n1\n9600\n" + eight_ascii + "echo \xE2\x80\xA6" + aa + "\n0\n",
     {msg::setup_strings}, 1, 7, {}, 0, {"one", "two", "three"}},
    {"CharacterCp437LacksOnTheFlagLine", fg, "2\n1\n9600\n" + aa + "\n" + lines({"", "", "", "", "", "", "", ""}) + "1 " + en_dash + "\n",
     {msg::setup_flag}, 1, 7, {}, 0, {"\x84"}},
    {"CharacterCp437LacksOnTheSpeedLine", res, "2\n1\n9600 " + en_dash + "\n" + aa + "\n" + eight_ascii + "0\n",
     {msg::setup_baud_resident, msg::setup_strings}, 0, 0xE0, 0xE3},
    {"CharacterCp437LacksBehindTheFlagIsIgnored", fg, "2\n1\n9600\n" + aa + "\n" + lines({"", "", "", "", "", "", "", ""}) +
     "1\n" + en_dash + "\n", {}, 1, 7, {}, 1, {"\x84"}},
    {"Utf8WithJunkBehindCtrlZ", fg, "2\n1\n9600\n" + aa + "\n" + lines({"", "", "", "", "", "", "", ""}) + "1\n\x1a\xFF\x86",
     {}, 1, 7, {}, 1, {"\x84"}},
    // Not well-formed UTF-8, so code page 437 as it stands: C3 alone, an overlong slash, a
    // surrogate; and ASCII with box drawing that happens to be no UTF-8.
    {"BrokenUtf8ReadAsCp437", fg, "2\n1\n9600\n" + aa + "\xC3\n\xC0\xAF\n\xED\xA0\x80\n\xC4\xC4\n" + lines({"", "", "", "", ""}) + "0\n",
     {}, 1, 7, {}, 0, {aa + "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xC4\xC4"}},
};

// Joins the fixture with the table parameter, so both tables run through the same test body and
// each entry gets a fresh platform, directory and values.
class SetupFiles : public SetupFile, public ::testing::WithParamInterface<Case> {};

TEST_P(SetupFiles, ReadAsTheTableSays) {
    const Case& c = GetParam();
    write(c.file);
    // Each variant has its own fault result, the same one whatever was wrong; the messages tell
    // the faults apart.
    const std::int16_t fault = c.variant == fg ? setup_fault_foreground : setup_fault_resident;
    EXPECT_EQ(read(c.variant), c.reported.empty() ? 0 : fault);
    // Whole lists are compared, so an extra message, a missing one or a changed order fails as
    // well as a wrong one.
    EXPECT_EQ(reported(), c.reported);
    // Where the entry gives no number, value_or falls back to the field itself and the comparison
    // holds trivially.
    EXPECT_EQ(values.port, c.port.value_or(values.port));
    EXPECT_EQ(values.baud, c.baud.value_or(values.baud));
    EXPECT_EQ(values.settings, c.settings.value_or(values.settings));
    EXPECT_EQ(values.clean_flag_onFxx, c.flag.value_or(values.clean_flag_onFxx));
    // The row is compared as text up to its terminating zero. Index 8 is the command, so no entry
    // names more than nine rows.
    for (std::size_t rad = 0; rad < c.rows.size(); ++rad) EXPECT_EQ(values.f_str[rad], c.rows[rad]) << "row " << rad;
    // Only the resident reader pauses, and only after a text that is too long.
    const bool pauses = c.variant == res && !c.reported.empty() && c.reported.back() == msg::setup_strings;
    // The last message decides: a resident entry ending in setup_strings expects exactly one delay
    // of 2000, while one with just a flag or port fault expects none.
    EXPECT_EQ(platform.clock.delays, pauses ? std::vector<unsigned>{2000} : std::vector<unsigned>{});
}

// The entry's name becomes part of the test's name, so it must be unique within its table and
// consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, SetupFiles, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Utf8, SetupFiles, ::testing::ValuesIn(utf8_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The position in the list is the speed's code: 110 is 0, 1200 is 4, 9600 is 7.
TEST_F(SetupFile, EverySpeedGivesItsCodeInBothVariants) {
    const int speeds[] = {110, 150, 300, 600, 1200, 2400, 4800, 9600};
    for (int code = 0; code < 8; ++code) {
        // One file serves both variants: the empty ninth line is the foreground's empty command,
        // and the resident skips it while looking for the flag number.
        write("2\n1\n" + std::to_string(speeds[code]) + "\n" + eight_texts + "\n0\n");
        // Cleared before each read, so that a value left by the previous one can't make a check
        // pass.
        values = SetupValues{};
        ASSERT_EQ(read(fg), 0) << speeds[code];
        EXPECT_EQ(values.baud, code) << speeds[code];
        values = SetupValues{};
        ASSERT_EQ(read(res), 0) << speeds[code];
        // For 1200 the code 4 becomes 4 << 5 = 0x80, and the settings byte 0x83.
        EXPECT_EQ(values.baud, code << 5) << speeds[code];
        EXPECT_EQ(values.settings, (code << 5) | 0x03) << speeds[code];
    }
    // Sixteen good reads, and not one message among them.
    EXPECT_EQ(reported(), std::vector<std::string>{});
}

// Nothing is written first, so the path doesn't exist. The preset port 3, speed 5 and flag 1
// differ from what the table expects after a refused port, so falling back to such values would
// show as well.
TEST_F(SetupFile, MissingFileReportsOnceAndTouchesNothing) {
    values.port = 3;
    values.baud = 5;
    values.clean_flag_onFxx = 1;
    values.f_str[0][0] = 'k';
    // Both variants are tried in turn, which is why two messages are expected below.
    for (V variant : {fg, res}) {
        EXPECT_EQ(read(variant), variant == fg ? setup_fault_foreground : setup_fault_resident);
    }
    EXPECT_EQ(reported(), (std::vector<std::string>{msg::setup_missing, msg::setup_missing}));
    EXPECT_EQ(values.port, 3);
    EXPECT_EQ(values.baud, 5);
    EXPECT_EQ(values.clean_flag_onFxx, 1);
    EXPECT_EQ(values.f_str[0][0], 'k');
    // Even the resident reader doesn't pause when there is no file.
    EXPECT_TRUE(platform.clock.delays.empty());
}

// A directory stands where the file should be. It must give the one message for a missing file,
// not the version and text faults of a file with nothing in it.
TEST_F(SetupFile, UnreadableFileCountsAsMissing) {
    fs::create_directory(path);  // opens on Linux, fails at the first read
    EXPECT_EQ(read(fg), setup_fault_foreground);
    EXPECT_EQ(reported(), std::vector<std::string>{msg::setup_missing});
}

// The F10 key reads the file after every command; a reader that leaked its file would run out
// of descriptors long before this ends (the limit is lowered so that it does).
TEST_F(SetupFile, ReadsAgainAndAgainOnEveryPath) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Only the soft limit goes down. The hard limit stays, so the old value can be set again
    // without privileges, and min leaves a limit that is already lower as it is.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 128);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // A destructor, because a failing ASSERT returns from the test at once; otherwise the later
    // tests in this process would run with the lowered limit.
    struct Restore {
        rlimit limit;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    const std::string good = foreground_file;
    // Fails at the first text, when the file is already open, so the early way out is exercised
    // too.
    const std::string bad = "2\n1\n9600\n" + long80 + "\n";
    // 750 reads go down each path. With at most 128 descriptors, a leak on just one of them still
    // runs out long before the end.
    for (int round = 0; round < 1500; ++round) {
        write(round % 2 ? bad : good);
        ASSERT_EQ(read(fg), round % 2 ? setup_fault_foreground : 0) << "round " << round;
    }
    // One message for each odd round and none for the even ones.
    EXPECT_EQ(reported().size(), 750u);
    // The last round, 1499, reads the bad file. It stops at row 0, so the command from round 1498
    // must still be there.
    EXPECT_STREQ(values.f_str[8], "dir /w");
}

TEST_F(SetupFile, ForegroundReaderTakesSetupDatFromTheWorkingDirectoryIntoTerm) {
    write("2\n2\n2400\n" + eight_texts + "make\n1\n");
    // The working directory belongs to the whole process, so it is kept here and put back before
    // anything is checked.
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    // The form without arguments: it looks for setup.dat by relative name and fills the global
    // term instead of the fixture's values.
    const std::int16_t result = read_setup();
    fs::current_path(before);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(term.port, 2);
    EXPECT_EQ(term.baud, 5);
    EXPECT_EQ(term.clean_flag_onFxx, 1);
    EXPECT_STREQ(term.f_str[0], texts[0].c_str());
    EXPECT_STREQ(term.f_str[8], "make");
}

// Only a regular file is read: a FIFO would hold the start for good (the terminal raw meanwhile),
// a device would feed it for ever. Each is no setup file at all.
TEST_F(SetupFile, SomethingOtherThanARegularFileIsNotFound) {
    const fs::path fifo = dir / "fifo.dat";
    // Nobody ever opens the other end, so a reader that simply opened this for reading would block
    // and the test would hang rather than fail.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO, an endless device and a directory: one of each kind that can be opened by name
    // without being a regular file.
    const std::string others[] = {fifo.string(), "/dev/zero", dir.string()};
    for (const std::string& other : others)
        EXPECT_EQ(read_setup(values, fg, other.c_str()), setup_fault_foreground) << other;
    EXPECT_EQ(reported(), std::vector<std::string>(3, msg::setup_missing));
}

TEST_F(SetupFile, CapitalSetupDatIsReadWhenThereIsNoSetupDat) {
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    // The capital file has port 3 and the one written later has port 4, so the port tells which of
    // them was read. The mixed line ends and the closing Ctrl-Z must not matter.
    std::ofstream("SETUP.DAT", std::ios::binary) << "2\r\n3\r\n1200\r\n" << eight_texts << "\r\n0\r\n\x1a";
    const std::int16_t capital = read_setup(values, fg);
    // Kept aside, because the next read overwrites it.
    const std::int16_t port_capital = values.port;
    write("2\n4\n9600\n" + eight_texts + "\n0\n");  // both there: setup.dat wins
    // Without a path the reader picks the name itself. Had it taken the capital file, the resident
    // port would be 2 instead of 3.
    const std::int16_t both = read_setup(values, res);
    fs::remove("SETUP.DAT");
    fs::remove(path);
    // With both files gone this read fails and must leave values alone, so the port checked below
    // is still the one from the read before.
    const std::int16_t none = read_setup(values, fg);
    fs::current_path(before);
    EXPECT_EQ(capital, 0);
    EXPECT_EQ(port_capital, 3);
    EXPECT_EQ(both, 0);
    EXPECT_EQ(values.port, 3);  // the resident reader's BIOS number of port 4
    EXPECT_EQ(none, setup_fault_foreground);
    EXPECT_EQ(reported(), std::vector<std::string>{msg::setup_missing});
}

}  // namespace
