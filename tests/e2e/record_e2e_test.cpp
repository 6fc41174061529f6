// The record of the conversations: tamburo2 with TAMBURO_LOG or --log, and a file that cannot
// be written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "tests/e2e/harness.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

const std::string waiting = "Tamburo väntar..";


// Fixture for one tamburo2 run at a time. The tests go through start(), some typing and
// end_with_esc(), and each step waits for the screen or the door before the next, so a key never
// overtakes the effect of the one before it.
class Record : public ::testing::Test {
protected:
    // Returns once the waiting text is up and the door has received its opening bytes. The check
    // is EXPECT because ASSERT cannot be used in a function that returns a value, so after a
    // failed start the caller still gets the program.
    std::unique_ptr<Program> start(std::vector<std::string> environment, int flag = 0) {
        dir.write("setup.dat", setup_file(9600, {"Välkommen till oss i dag", "Ett ögonblick"}, "", flag));
        environment.push_back("TAMBURO_COM1=" + line.device());
        auto p = std::make_unique<Program>(bin_dir() + "/tamburo2", dir.path(), environment);
        EXPECT_TRUE(wait_for(*p, line, {row_is(*p, 1, waiting), door_got(line, 0, init_sequence + clear_display),
                                        idle(*p)}));
        return p;
    }
    // ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
    // well. The wait for exit must come first, since the exit status is dereferenced after it.
    void end_with_esc(Program& p) {
        p.type(key_esc);
        ASSERT_TRUE(wait_for(p, line, {exited(p), door_ends_with(line, closing_sequence)}));
        EXPECT_EQ(*p.exit_status(), 0);
    }
    // A conversation: a reply finished with Enter, one cleared by F2 unfinished, the visitor's
    // line cleared by F9.
    void converse(Program& p) {
        p.type("Hej då\r");
        ASSERT_TRUE(wait_for(p, line, {door_row(line, 1, "HEJ DÅ"), idle(p)}));
        // No Enter follows, so this line stays open while the operator goes on. It reaches the
        // record only when F9 clears it, after the F2 and F1 entries.
        line.send("\x31\x15\x33\x5a");  // keypad h, e, j, å
        ASSERT_TRUE(wait_for(p, line, {row_is(p, 2, "hejå"), door_row(line, 3, "HEJÅ"), idle(p)}));
        // Left without Enter on purpose: F2 replaces it, and the record must still hold it, ahead
        // of the F2 entry.
        p.type("halvt");
        ASSERT_TRUE(wait_for(p, line, {row_is(p, 1, "halvt"), idle(p)}));
        p.type(key_f2);
        ASSERT_TRUE(wait_for(p, line, {row_is(p, 1, "Ett ögonblick"), idle(p)}));
        p.type(key_f1);
        ASSERT_TRUE(wait_for(p, line, {row_is(p, 1, "Välkommen till oss i dag"), idle(p)}, 10s));
        p.type(key_f9);
        ASSERT_TRUE(wait_for(p, line, {row_is(p, 2, ""), idle(p)}));
    }

    // Members of the fixture, so they outlive the Program that each test holds as a local.
    ScratchDir dir;
    DoorLine line;
};

TEST_F(Record, TheConversationIsRecordedLineByLineInAPrivateFile) {
    const fs::path file = dir.path() / "samtal.log";
    for (const bool by_option : {false, true}) {
        SCOPED_TRACE(by_option ? "--log" : "TAMBURO_LOG");
        fs::remove(file);
        // Both passes share the line. Without this reset the second could be satisfied by the
        // first one's "HEJ DÅ" or closing sequence.
        line.received.clear();
        line.display = door::Display{};
        std::unique_ptr<Program> p;
        if (by_option) {
            // The option wins over the variable.
            dir.write("run.sh", "#!/bin/sh\nexec " + bin_dir() + "/tamburo2 --log samtal.log\n");
            // The script must be executable to be started as the program. Its exec keeps the same
            // process, so the exit status seen is tamburo2's own.
            fs::permissions(dir.path() / "run.sh", fs::perms::owner_all);
            dir.write("setup.dat", setup_file(9600, {"Välkommen till oss i dag", "Ett ögonblick"}, "", 0));
            p = std::make_unique<Program>((dir.path() / "run.sh").string(), dir.path(),
                                          std::vector<std::string>{"TAMBURO_COM1=" + line.device(),
                                                                   "TAMBURO_LOG=" + (dir.path() / "other").string()});
            ASSERT_TRUE(wait_for(*p, line, {row_is(*p, 1, waiting), idle(*p)}, 10s));
        } else {
            p = start({"TAMBURO_LOG=" + file.string()});
        }
        ASSERT_NO_FATAL_FAILURE(converse(*p));
        ASSERT_NO_FATAL_FAILURE(end_with_esc(*p));
        // The F1 text has 24 characters on the monitor, but its entry holds the first 20,
        // "Välkommen till oss i".
        const std::vector<std::string> expected = {
            "start tamburo2",     "svar: Hej då", "svar: halvt",         "F2: Ett ögonblick",
            "F1: Välkommen till oss i", "besökare: hejå", "F9", "slut"};
        EXPECT_EQ(joined(record_events(file)), joined(expected));
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // The mask drops the file type bits, leaving the permissions: read and write for the owner
        // alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (by_option) {
            EXPECT_FALSE(fs::exists(dir.path() / "other"));
        }
    }
}

TEST_F(Record, WithoutTheVariableNothingIsWritten) {
    auto p = start({});
    p->type("svar\r");
    ASSERT_TRUE(wait_for(*p, line, {door_row(line, 1, "SVAR"), idle(*p)}));
    ASSERT_NO_FATAL_FAILURE(end_with_esc(*p));
    // Looked at after the exit, so a file made while closing down would be caught too.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "setup.dat");
}

// A file that cannot be written is told once on the monitor, and the conversation goes on; one
// removed while in use is made anew.
TEST_F(Record, AFileThatCannotBeWrittenIsToldOnceAndTheConversationGoesOn) {
    // A directory under the record's name makes opening it for writing fail even for root, which
    // permission bits would not.
    fs::create_directory(dir.path() / "logdir");
    auto p = start({"TAMBURO_LOG=" + (dir.path() / "logdir").string()});
    p->type("ett\r");
    ASSERT_TRUE(wait_for(*p, line, {door_row(line, 1, "ETT"), screen_has(*p, "logdir kan inte skrivas"),
                                    idle(*p)}));
    ASSERT_NO_FATAL_FAILURE(end_with_esc(*p));
}

TEST_F(Record, AFileRemovedWhileInUseIsMadeAnew) {
    const fs::path file = dir.path() / "samtal.log";
    auto p = start({"TAMBURO_LOG=" + file.string()});
    p->type("ett\r");
    ASSERT_TRUE(wait_for(*p, line, {door_row(line, 1, "ETT"), idle(*p)}));
    ASSERT_TRUE(fs::remove(file));
    p->type("tv\xc3\xa5\r");
    ASSERT_TRUE(wait_for(*p, line, {door_row(line, 1, "TVÅ"), screen_has(*p, "togs bort; en ny skapas"), idle(*p)}));
    p->type("tre\r");
    ASSERT_TRUE(wait_for(*p, line, {door_row(line, 1, "TRE"), idle(*p)}));
    // The start entry and "ett" went with the removed file. Read before Esc, so there is no "slut"
    // yet.
    EXPECT_EQ(joined(record_events(file)), joined({"svar: två", "svar: tre"}));
    ASSERT_NO_FATAL_FAILURE(end_with_esc(*p));
}

}  // namespace
