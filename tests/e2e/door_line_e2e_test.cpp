// tamburo2 and its door line coming and going: the port notice, the line tried again, the door
// unit set up afresh when it is back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

const std::string waiting = "Tamburo väntar..";

// The door device is a link the test points at a new pty, as a USB adapter comes back under
// the same name.
class DoorLineTest : public ::testing::Test {
protected:
    std::filesystem::path link() const { return dir.path() / "door"; }
    void plug(const DoorLine& line) {
        std::filesystem::remove(link());
        std::filesystem::create_symlink(line.device(), link());
    }
    // The name leads nowhere first: the pty's number may go to another test's line at once.
    void unplug(std::unique_ptr<DoorLine>& line) {
        std::filesystem::remove(link());
        std::filesystem::create_symlink(dir.path() / "no-such-device", link());
        line.reset();
    }
    std::unique_ptr<Program> start(const std::string& setup, int columns = 80, int rows = 25) {
        dir.write("setup.dat", setup);
        return std::make_unique<Program>(bin_dir() + "/tamburo2", dir.path(),
                                         std::vector<std::string>{"TAMBURO_COM1=" + link().string()}, -1, columns,
                                         rows);
    }
    // The rows at the foot of the monitor that hold something, top first, down to `last`.
    static std::vector<std::string> foot_rows(const Program& p, int last = 25) {
        std::vector<std::string> rows;
        for (int y = last - 4; y <= last; ++y)
            if (!p.row(y).empty() || !rows.empty()) rows.push_back(p.row(y));
        return rows;
    }
    // The foot as one text: a notice longer than a row is broken between words.
    static std::string foot(const Program& p, int last = 25) {
        std::string text;
        for (const std::string& row : foot_rows(p, last)) text += (text.empty() ? "" : " ") + row;
        return text;
    }
    // The notice at the foot of the monitor: it names the device and says `what`.
    static Condition notice(const Program& p, const std::string& what) {
        return {"the foot says \"" + what + "\"", [&p, what] {
                    const std::string text = foot(p);
                    return text.find("/door)") != std::string::npos && text.find(what) != std::string::npos;
                }};
    }
    static Condition no_notice(const Program& p) {
        return {"the foot is blank", [&p] { return foot(p).empty(); }};
    }
    // A unit that has been set up afresh: the initialisation first, its user characters defined.
    static Condition set_up(const DoorLine& line) {
        return {"the unit got the initialisation sequence", [&line] {
                    return line.received.starts_with(init_sequence + clear_display) &&
                           line.display.user_char_defined(2) && line.display.user_char_defined(3);
                }};
    }
    void end_with_esc(Program& p, DoorLine& line) {
        p.type(key_esc);
        ASSERT_TRUE(wait_for(p, line, {exited(p), screen_has(p, "Programmet avbrutet med ESC")}));
        EXPECT_EQ(*p.exit_status(), 0);
        EXPECT_TRUE(p.termios_equal_to_start());
    }

    ScratchDir dir;
    DoorLine nowhere;  // pumped while no line is plugged in
    const std::string standard = setup_file(9600, {"Välkommen"}, "true", 0);
};

TEST_F(DoorLineTest, ALineThatVanishesIsShownAtOnceAndComesBackWithTheConversation) {
    auto line = std::make_unique<DoorLine>();
    plug(*line);
    auto p = start(standard);
    ASSERT_TRUE(wait_for(*p, *line, {row_is(*p, 1, waiting), set_up(*line), idle(*p)}));
    p->type("hej");
    ASSERT_TRUE(wait_for(*p, *line, {door_row(*line, 1, "HEJ"), idle(*p)}));
    line->send("\x31\x15");  // keypad h, e
    ASSERT_TRUE(wait_for(*p, *line, {row_is(*p, 2, "he"), door_row(*line, 3, "HE"), idle(*p)}));

    // In the middle of the conversation, not only with the next waiting text.
    unplug(line);
    ASSERT_TRUE(wait_for(*p, nowhere, {notice(*p, "kopplades bort"), row_is(*p, 1, "hej"), row_is(*p, 2, "he")}, 3s));
    p->type(" du");
    ASSERT_TRUE(wait_for(*p, nowhere, {row_is(*p, 1, "hej du"), idle(*p)}));

    // A fresh unit (its user characters gone) on the same device name.
    line = std::make_unique<DoorLine>();
    plug(*line);
    ASSERT_TRUE(wait_for(*p, *line, {set_up(*line), door_row(*line, 1, "HEJ DU"), door_row(*line, 3, "HE"),
                                     no_notice(*p), idle(*p)}, 5s));
    EXPECT_TRUE(line->display.backlight());
    line->send("\x5a");  // keypad å, drawn with the user character it needs
    ASSERT_TRUE(wait_for(*p, *line, {row_is(*p, 2, "heå"), door_row(*line, 3, "HEÅ"), idle(*p)}));
    end_with_esc(*p, *line);
}

TEST_F(DoorLineTest, APortMissingOrBusyAtStartIsTriedAgain) {
    struct Case {
        const char* name;
        const char* notice;
    };
    for (const Case c : {Case{"missing", "kunde inte öppnas"}, Case{"busy", "är upptagen av ett annat program"}}) {
        SCOPED_TRACE(c.name);
        auto line = std::make_unique<DoorLine>();
        int holder = -1;
        if (std::string(c.name) == "missing") {
            std::filesystem::remove(link());
            std::filesystem::create_symlink(dir.path() / "no-such-device", link());
        } else {
            plug(*line);
            holder = ::open(line->device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        auto p = start(standard);
        ASSERT_TRUE(wait_for(*p, *line, {row_is(*p, 1, waiting), notice(*p, c.notice), idle(*p)}));
        if (holder >= 0) ::close(holder);
        else plug(*line);
        ASSERT_TRUE(wait_for(*p, *line, {set_up(*line), no_notice(*p), row_is(*p, 1, waiting), idle(*p)}, 5s));
        p->type("ok");
        ASSERT_TRUE(wait_for(*p, *line, {door_row(*line, 1, "OK"), idle(*p)}));
        end_with_esc(*p, *line);
    }
}

TEST_F(DoorLineTest, F10WhileUnpluggedKeepsTryingTheLine) {
    auto line = std::make_unique<DoorLine>();
    plug(*line);
    auto p = start(standard);
    ASSERT_TRUE(wait_for(*p, *line, {row_is(*p, 1, waiting), set_up(*line), idle(*p)}));
    unplug(line);
    ASSERT_TRUE(wait_for(*p, nowhere, {notice(*p, "kopplades bort"), idle(*p)}, 3s));
    p->type(key_f10);  // runs "true", then opens the line again as at start-up
    ASSERT_TRUE(wait_for(*p, nowhere, {row_is(*p, 1, waiting), notice(*p, "kunde inte öppnas"), idle(*p)}));
    line = std::make_unique<DoorLine>();
    plug(*line);
    ASSERT_TRUE(wait_for(*p, *line, {set_up(*line), no_notice(*p), idle(*p)}, 5s));
    end_with_esc(*p, *line);
}

// On the common 80x24 terminal the notice stands on the last row, broken between words, and a
// smaller terminal is told what the program needs; both follow the terminal's size.
TEST_F(DoorLineTest, TheNoticeStandsOnTheTerminalsLastRowAndASmallTerminalIsTold) {
    // A name long enough to take the notice over two rows.
    const std::filesystem::path device = dir.path() / "adapter-at-the-front-entrance-beside-the-goods-door";
    std::filesystem::create_symlink(device, link());
    const std::string text = "COM1 (" + link().string() + ") kunde inte öppnas: No such file or directory";
    auto p = start(standard, 80, 24);
    auto broken_on_last_rows = [&](int last) {
        return Condition{"the notice on the rows up to " + std::to_string(last) + ", between words", [&p, &text, last] {
                             const std::vector<std::string> rows = foot_rows(*p, last);
                             if (rows.size() < 2 || foot(*p, last) != text) return false;
                             for (const std::string& row : rows)
                                 if (row.size() > 79 || row.back() == ' ') return false;
                             return true;
                         }};
    };
    ASSERT_TRUE(wait_for(*p, nowhere, {row_is(*p, 1, waiting), broken_on_last_rows(24), idle(*p)}));

    const std::string small = "Terminalen är 60x20 tecken; programmet behöver minst 80x24.";
    p->resize(60, 20);
    ASSERT_TRUE(wait_for(*p, nowhere, {row_is(*p, 1, waiting), row_is(*p, 20, small), idle(*p)}));
    p->resize(40, 20);
    ASSERT_TRUE(wait_for(*p, nowhere,
                         {row_is(*p, 1, waiting), row_is(*p, 19, "Terminalen är 40x20 tecken; programmet"),
                          row_is(*p, 20, "behöver minst 80x24."), idle(*p)}));
    p->resize(80, 24);
    ASSERT_TRUE(wait_for(*p, nowhere, {row_is(*p, 1, waiting), broken_on_last_rows(24), screen_lacks(*p, "behöver"),
                                       idle(*p)}));
    p->resize(100, 30);
    ASSERT_TRUE(wait_for(*p, nowhere, {broken_on_last_rows(25), row_is(*p, 22, ""), idle(*p)}));
    end_with_esc(*p, nowhere);
}

// The device and speed in use stand in the terminal's title, off the conversation's screen, and
// follow a setup file that F10 has changed.
TEST_F(DoorLineTest, TheTitleNamesTheDeviceAndSpeedInUse) {
    auto line = std::make_unique<DoorLine>();
    plug(*line);
    auto p = start(standard);
    const std::string first = "tamburo2: COM1 " + link().string() + ", 9600 bit/s";
    ASSERT_TRUE(wait_for(*p, *line, {row_is(*p, 1, waiting), set_up(*line), idle(*p),
                                     {"the title is " + first, [&] { return p->title() == first; }}}))
        << p->title();
    dir.write("setup.dat", setup_file(1200, {"Välkommen"}, "true", 0));
    p->type(key_f10);
    const std::string second = "tamburo2: COM1 " + link().string() + ", 1200 bit/s";
    ASSERT_TRUE(wait_for(*p, *line, {{"the title is " + second, [&] { return p->title() == second; }}, idle(*p)}))
        << p->title();
    EXPECT_EQ(line->speed(), 1200);
    end_with_esc(*p, *line);
}

// The closing message is written where the cursor stands, below the reply; the notice at the
// foot stays whole.
TEST_F(DoorLineTest, TheExitMessageLeavesThePortNoticeWhole) {
    std::filesystem::create_symlink(dir.path() / "no-such-device", link());
    auto p = start(standard);
    ASSERT_TRUE(wait_for(*p, nowhere, {row_is(*p, 1, waiting), notice(*p, "kunde inte öppnas"), idle(*p)}));
    const std::vector<std::string> whole = foot_rows(*p);
    p->type("svar");
    ASSERT_TRUE(wait_for(*p, nowhere, {row_is(*p, 1, "svar"), idle(*p)}));
    p->type(key_esc);
    ASSERT_TRUE(wait_for(*p, nowhere, {exited(*p), screen_has(*p, "Programmet avbrutet med ESC")}));
    // The notice's rows stand together as they were (the screen may have scrolled by the line
    // the shell's prompt takes), and nothing of it is anywhere else.
    int found = 0;
    for (int y = 1; y + static_cast<int>(whole.size()) - 1 <= 25; ++y) {
        bool here = true;
        for (std::size_t i = 0; i < whole.size(); ++i) here = here && p->row(y + static_cast<int>(i)) == whole[i];
        if (here) found = y;
    }
    ASSERT_GT(found, 0) << p->screen();
    for (int y = 1; y <= 25; ++y) {
        if (y < found || y >= found + static_cast<int>(whole.size())) {
            EXPECT_EQ(p->row(y).find("door)"), std::string::npos) << "row " << y << "\n" << p->screen();
        }
    }
    EXPECT_TRUE(p->termios_equal_to_start());
}

}  // namespace
