// The pop-up terminal in a session: Alt+1 over a shell prompt and over a full-screen program,
// the conversation both ways with the resident rules, the function keys, and ESC putting the
// interrupted screen back cell for cell.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "tests/e2e/harness.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// The first line of two cell dumps that differs, each as it stands, for a failure message.
std::string first_difference(const std::string& before, const std::string& after) {
    std::istringstream a(before), b(after);
    std::string x, y;
    while (std::getline(a, x) && std::getline(b, y))
        if (x != y) return "before " + x + "\nafter  " + y;
    return "the same";
}

const std::string alt_1 = "\x1b" "1";

class Popup : public ::testing::Test {
protected:
    void SetUp() override {
        tag = std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
        runtime = session_place(work);
        work.write("lines", [] {
            std::string s;
            for (int i = 1; i <= 200; ++i) s += "line " + std::to_string(i) + " of the log\n";
            return s;
        }());
    }
    void TearDown() override {
        shell.reset();
        if (tag.empty()) return;
        for (pid_t pid : processes_tagged(tag)) kill(pid, SIGKILL);
        for (auto deadline = Clock::now() + 5s; !processes_tagged(tag).empty() && Clock::now() < deadline;)
            poll(nullptr, 0, 10);
    }

    // A session started by tambres2 from a plain shell, with this setup, its door on `device`
    // (the fixture's line when none is given).
    void install(int clean_flag, const std::string& device = "") {
        door_device = device.empty() ? door.device() : device;
        work.write("setup.dat", setup_file(9600, {"Välkommen", "Ett ögonblick"}, "", clean_flag));
        shell = std::make_unique<Program>(
            "/bin/sh", work.path(),
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.string(), "SHELL=/bin/sh",
                                     "ENV=" + (work.path() / "shrc").string(), "HOME=" + work.path().string(),
                                     "PATH=" + bin_dir() + ":/usr/sbin:/usr/bin:/sbin:/bin", "TAMBRES2_SESSION=",
                                     "TAMBRES2_E2E_TAG=" + tag,
                                     "TAMBURO_COM1=" + door_device});
        ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "outer$")}));
        shell->type("tambres2\r");
        ASSERT_TRUE(wait_for(*shell, door, {screen_has(*shell, "inner$")}, 10s));
    }
    // A command at the session's prompt, on a cleared screen, until it has ended and the next
    // prompt stands below its output (the marker is one the typed line does not show).
    void run(const std::string& command) {
        const std::string marker = "done" + std::to_string(++commands * 7);
        shell->type("clear; " + command + "; echo done$((" + std::to_string(commands) + "*7))\r");
        ASSERT_TRUE(wait_for(*shell, door, {{"the command's end and the prompt after it", [&] {
                                                 for (int y = 1; y < 25; ++y)
                                                     if (shell->row(y) == marker) return shell->row(y + 1) == "inner$";
                                                 return false;
                                             }}},
                             10s));
    }
    void open_popup() { open_popup(door); }
    void open_popup(DoorLine& line) {
        mark = line.received.size();
        shell->type(alt_1);
        ASSERT_TRUE(wait_for(*shell, line,
                             {row_is(*shell, 1, "TAMBRES2 Norvalla"), row_is(*shell, 2, "ESC avbryter ...")}));
        // The device and speed stand in the terminal's title, off the pop-up's screen.
        const std::string title = "tambres2: COM1 " + door_device + ", 9600 bit/s";
        ASSERT_TRUE(wait_for(*shell, line,
                             {row_is(*shell, 1, "Tamburo klar"), row_is(*shell, 2, ""),
                              door_got(line, mark, init_sequence + clear_display + clear_display),
                              {"the title is " + title, [&] { return shell->title() == title; }}}))
            << shell->title();
        EXPECT_TRUE(line.display.backlight());
    }
    // ESC: the closing lines and the closing sequence, then the screen as it was.
    void close_popup(const std::string& before) { close_popup(before, door); }
    void close_popup(const std::string& before, DoorLine& line) {
        shell->type(key_esc);
        ASSERT_TRUE(wait_for(*shell, line,
                             {row_is(*shell, 1, "Tamburoprogrammet avlutat."),
                              row_is(*shell, 2, "Ligger kvar minnesresident."),
                              door_ends_with(line, clear_display + clear_display + closing_sequence)}));
        EXPECT_FALSE(line.display.backlight());
        ASSERT_TRUE(wait_for(*shell, line, {{"the screen as it was", [&] { return shell->cells() == before; }}}))
            << first_difference(before, shell->cells());
    }

    // The session's tambres2 processes: the guardian is the outer shell's child, the host the
    // guardian's, and the copy the third, which has no parent in the session.
    pid_t copy_pid() const {
        const pid_t guardian = guardian_pid();
        const pid_t host = session_child_of(guardian);
        for (pid_t pid : processes_tagged(tag)) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "tambres2" && pid != guardian && pid != host) return pid;
        }
        return -1;
    }
    // The session's processes that hold `device` open.
    std::vector<pid_t> holders_of(const std::string& device) const {
        std::vector<pid_t> holders;
        for (pid_t pid : processes_tagged(tag)) {
            std::error_code ec;
            for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                std::error_code link_ec;
                if (fs::read_symlink(fd.path(), link_ec) == device) holders.push_back(pid);
            }
        }
        return holders;
    }
    pid_t guardian_pid() const { return session_child_of(shell->pid()); }
    // The session's process whose parent is `parent`, or -1.
    pid_t session_child_of(pid_t parent_pid) const {
        for (pid_t pid : processes_tagged(tag)) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            std::size_t after_name = text.rfind(')');
            if (after_name == std::string::npos) continue;
            std::istringstream rest(text.substr(after_name + 2));
            char state;
            pid_t parent = -1;
            rest >> state >> parent;
            if (parent == parent_pid) return pid;
        }
        return -1;
    }

    ScratchDir work;
    DoorLine door;
    fs::path runtime;
    std::string tag;
    std::unique_ptr<Program> shell;
    std::string door_device;  // the session's TAMBURO_COM1
    std::size_t mark = 0;
    int commands = 0;
};

TEST_F(Popup, OverTheShellPromptTheConversationRunsAndTheScreenComesBackExactly) {
    ASSERT_NO_FATAL_FAILURE(install(0));
    ASSERT_NO_FATAL_FAILURE(run("printf '\\033[1;33;44m coloured \\033[0m plain\\n\\033[7mreverse\\033[0m\\n'"));
    const std::string before = shell->cells();
    ASSERT_NO_FATAL_FAILURE(open_popup());
    EXPECT_EQ(door.speed(), 9600);

    // The visitor's keys H E J: small letters on the monitor, capitals on the display.
    door.send("\x31\x15\x33");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 2, "hej"), door_row(door, 3, "HEJ ")}));
    // The operator's "Hej då": small on the monitor; H E J space D and the byte 2 to the display.
    mark = door.received.size();
    shell->type("Hej d\xc3\xa5");
    ASSERT_TRUE(wait_for(*shell, door,
                         {row_is(*shell, 1, "hej d\xc3\xa5"), door_row(door, 1, "HEJ D\xc3\x85"),
                          door_ends_with(door, lcd_at(1, 4) + " " + lcd_at(1, 5) + "D" + lcd_at(1, 6) + "\x02")}));

    // F2 on a half-typed reply, flag 0: written over the reply, the visitor's line stays.
    shell->type(key_f2);
    ASSERT_TRUE(wait_for(*shell, door,
                         {row_is(*shell, 1, "Ett ögonblick"), row_is(*shell, 2, "hej"),
                          door_row(door, 1, "ETT ÖGONBLICK"), door_row(door, 3, "HEJ ")}));
    // F1: the call signal, four bells, then its text; the light ends on.
    const int bells = door.display.bells();
    shell->type(key_f1);
    ASSERT_TRUE(wait_for(*shell, door,
                         {row_is(*shell, 1, "Välkommen"), door_row(door, 1, "VÄLKOMMEN    "),
                          {"four bells", [&] { return door.display.bells() == bells + 4; }}},
                         10s));
    EXPECT_TRUE(door.display.backlight());
    // F10 runs nothing: after the finished F1 reply its rows are erased, the visitor's stay.
    shell->type(key_f10);
    ASSERT_TRUE(wait_for(*shell, door,
                         {row_is(*shell, 1, ""), row_is(*shell, 2, "hej"), door_row_blank(door, 1),
                          door_row(door, 3, "HEJ ")}));
    // F9 clears both screens.
    shell->type(key_f9);
    ASSERT_TRUE(wait_for(*shell, door,
                         {screen_blank(*shell), door_row_blank(door, 1), door_row_blank(door, 3)}));

    ASSERT_NO_FATAL_FAILURE(close_popup(before));
    shell->type("echo runs on\r");
    ASSERT_TRUE(wait_for(*shell, door, {screen_has(*shell, "runs on")}));

    // The installing run's setup stays in force: a new setup.dat changes nothing until the
    // program is installed anew.
    work.write("setup.dat", setup_file(4800, {"Annat", "Helt annat"}, "", 1));
    ASSERT_NO_FATAL_FAILURE(run("echo second"));
    const std::string second = shell->cells();
    ASSERT_NO_FATAL_FAILURE(open_popup());
    EXPECT_EQ(door.speed(), 9600);
    shell->type(key_f2);
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "Ett ögonblick"), door_row(door, 1, "ETT ÖGONBLICK")}));
    ASSERT_NO_FATAL_FAILURE(close_popup(second));

    ASSERT_NO_FATAL_FAILURE(run("tambres2 -r"));
    EXPECT_TRUE(shell->screen().find("Programmet avinstallerat") != std::string::npos) << shell->screen();
    // Alt+1 is an ordinary key again: the copy is gone.
    mark = door.received.size();
    shell->type(alt_1);
    ASSERT_NO_FATAL_FAILURE(run("echo after"));
    EXPECT_EQ(door.received.size(), mark);
}

// In the pop-up a control key does nothing (Ctrl+Z included: the session's program is not
// stopped) and a function key with Shift, Ctrl or Alt is no function key: nothing rings, nothing
// is stored, the reply goes on where it was.
TEST_F(Popup, ControlKeysAndModifiedFunctionKeysStoreAndSendNothing) {
    ASSERT_NO_FATAL_FAILURE(install(0));
    ASSERT_NO_FATAL_FAILURE(run("echo ready"));
    const std::string before = shell->cells();
    ASSERT_NO_FATAL_FAILURE(open_popup());
    shell->type("ab");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "ab"), door_row(door, 1, "AB")}));
    mark = door.received.size();
    shell->type("\x1a\x07\x01\x02\x09\x1c" "c");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "abc"), door_row(door, 1, "ABC ")}));
    shell->type("\x1b[1;2P\x1b[1;5P\x1b[21;2~\x1b[21;5~\x1b[21;3~\x1b[1;5A" "d");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "abcd"), door_row(door, 1, "ABCD ")}));
    EXPECT_EQ(door.display.bells(), 0);
    for (char c : door.received.substr(mark))
        EXPECT_FALSE(c > 0 && c < 32 && c != 0x1B) << "control byte " << int(c) << " sent: " << hex(door.received.substr(mark));
    ASSERT_NO_FATAL_FAILURE(close_popup(before));
    shell->type("echo runs on\r");
    ASSERT_TRUE(wait_for(*shell, door, {screen_has(*shell, "runs on")}));
}

TEST_F(Popup, OverAFullScreenProgramItComesBackExactlyAndTheProgramRunsOn) {
    ASSERT_NO_FATAL_FAILURE(install(1));
    shell->type("clear; less " + (work.path() / "lines").string() + "\r");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 24, "line 24 of the log")}, 10s));
    const std::string before = shell->cells();
    ASSERT_NO_FATAL_FAILURE(open_popup());

    // F2 with the flag 1 takes the visitor's line and the whole display with it.
    door.send("\x31\x15\x33");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 2, "hej"), door_row(door, 3, "HEJ ")}));
    shell->type(key_f2);
    ASSERT_TRUE(wait_for(*shell, door,
                         {row_is(*shell, 1, "Ett ögonblick"), row_is(*shell, 2, ""),
                          door_row(door, 1, "ETT ÖGONBLICK"), door_row_blank(door, 3)}));
    ASSERT_NO_FATAL_FAILURE(close_popup(before));

    // less goes on where it was: a page on, then out.
    shell->type(" ");
    ASSERT_TRUE(wait_for(*shell, door, {screen_has(*shell, "line 40 of the log")}));
    shell->type("q");
    shell->type("echo $((6*7))x\r");
    ASSERT_TRUE(wait_for(*shell, door, {screen_has(*shell, "42x")}));
}

// Over a program that hid the cursor and chose another style (as htop and editors do), the
// operator types with the cursor shown in the terminal's own style; ESC gives the program's back.
TEST_F(Popup, TheCursorIsShownWhileOpenAndTheProgramsComesBack) {
    ASSERT_NO_FATAL_FAILURE(install(0));
    const std::string own = shell->cursor_look();
    ASSERT_EQ(own.rfind("shown ", 0), 0u) << own;
    shell->type("clear; printf 're''ady\\033[?25l\\033[4 q'; read x\r");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "ready"), {"the cursor hidden", [&] {
                                              return shell->cursor_look() == "hidden underline steady";
                                          }}}))
        << shell->cursor_look();
    const std::string before = shell->cells();
    ASSERT_NO_FATAL_FAILURE(open_popup());
    EXPECT_EQ(shell->cursor_look(), own);
    shell->type("x");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "x"), door_row(door, 1, "X")}));
    EXPECT_EQ(shell->cursor_look(), own);
    ASSERT_NO_FATAL_FAILURE(close_popup(before));
    shell->type("\r");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 2, "inner$")}));
}

// A terminal made smaller while the pop-up is open is told so on its last row, as tamburo2 tells
// it, and the conversation stays on the screen; made large enough again, the notice goes.
TEST_F(Popup, ATerminalResizedWhileOpenGetsTheSizeNoticeAndLosesIt) {
    ASSERT_NO_FATAL_FAILURE(install(0));
    ASSERT_NO_FATAL_FAILURE(open_popup());
    shell->type("hej");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "hej"), door_row(door, 1, "HEJ")}));
    shell->resize(70, 20);
    ASSERT_TRUE(wait_for(*shell, door,
                         {row_is(*shell, 1, "hej"),
                          row_is(*shell, 20, "Terminalen är 70x20 tecken; programmet behöver minst 80x24.")}));
    shell->resize(80, 25);
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "hej"), screen_lacks(*shell, "Terminalen")}));
    // Still the conversation: the next key goes on the reply line.
    shell->type("s");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "hejs"), door_row(door, 1, "HEJS")}));
    shell->type(key_esc);
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "Tamburoprogrammet avlutat.")}));
    ASSERT_TRUE(wait_for(*shell, door, {screen_has(*shell, "inner$"), screen_lacks(*shell, "Tamburoprogrammet")}));
}

// What the operator types once ESC has closed the conversation (while the closing lines show,
// or in the same burst as the ESC) is the interrupted program's: it reaches the shell whole.
// (ESC then a letter in one burst would be Alt with the letter: the burst begins with a space.)
TEST_F(Popup, KeysTypedAsThePopupClosesReachTheProgram) {
    ASSERT_NO_FATAL_FAILURE(install(0));
    ASSERT_NO_FATAL_FAILURE(run("echo first"));
    for (const char* burst : {"", " echo x$((6*7))\r"}) {
        ASSERT_NO_FATAL_FAILURE(open_popup());
        shell->type(key_esc + burst);
        ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "Tamburoprogrammet avlutat.")}));
        if (!*burst) shell->type("echo x$((6*7))\r");
        ASSERT_TRUE(wait_for(*shell, door, {screen_has(*shell, "x42")}, 10s)) << e2e::hex(burst);
        ASSERT_NO_FATAL_FAILURE(run("echo next"));
    }
}

TEST_F(Popup, ACopyKilledWhileOpenLeavesTheSessionAsItWas) {
    ASSERT_NO_FATAL_FAILURE(install(0));
    ASSERT_NO_FATAL_FAILURE(run("printf 'before the pop-up\\n'"));
    const std::string before = shell->cells();
    ASSERT_NO_FATAL_FAILURE(open_popup());
    const pid_t copy = copy_pid();
    ASSERT_GT(copy, 0);
    kill(copy, SIGKILL);
    ASSERT_TRUE(wait_for(*shell, door, {{"the screen as it was", [&] { return shell->cells() == before; }}}));
    ASSERT_NO_FATAL_FAILURE(run("echo alive"));
}

TEST_F(Popup, TheSessionEndingWhileOpenClosesTheDoorDisplayAndGivesTheTerminalBack) {
    ASSERT_NO_FATAL_FAILURE(install(0));
    ASSERT_NO_FATAL_FAILURE(open_popup());
    door.send("\x31");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 2, "h")}));
    const pid_t guardian = guardian_pid();
    ASSERT_GT(guardian, 0);
    kill(guardian, SIGTERM);
    ASSERT_TRUE(wait_for(*shell, door,
                         {door_ends_with(door, clear_display + clear_display + closing_sequence),
                          screen_has(*shell, "outer$")},
                         10s));
    EXPECT_FALSE(door.display.backlight());
    EXPECT_TRUE(wait_for(*shell, door, {{"only the outer shell left", [&] { return processes_tagged(tag).size() == 1; }}}));
    EXPECT_TRUE(shell->termios_equal_to_start());
}

// The host killed while the pop-up is open: the guardian gives the terminal back to the outer
// shell at once, and the copy, which still holds the lent terminal as it closes the door
// display, draws nothing more on it (its closing lines and the session's old screen would
// land over the outer shell).
TEST_F(Popup, AHostKilledWhileOpenLeavesTheTerminalToTheOuterShell) {
    ASSERT_NO_FATAL_FAILURE(install(0));
    ASSERT_NO_FATAL_FAILURE(open_popup());
    const pid_t guardian = guardian_pid();
    ASSERT_GT(guardian, 0);
    const pid_t host = session_child_of(guardian);
    ASSERT_GT(host, 0);
    kill(host, SIGKILL);
    ASSERT_TRUE(wait_for(*shell, door,
                         {door_ends_with(door, closing_sequence), screen_has(*shell, "outer$"),
                          {"only the outer shell left", [&] { return processes_tagged(tag).size() == 1; }}},
                         10s));
    shell->type("echo $((6*7))x\r");
    ASSERT_TRUE(wait_for(*shell, door, {screen_has(*shell, "42x")}));
    EXPECT_TRUE(shell->termios_equal_to_start());
    // The pop-up was drawn on the terminal's other screen and went with it: what stands is the
    // session's screen from before Alt+1, the outer shell below it.
    for (const char* copys : {"Tamburoprogrammet avlutat.", "Tamburo klar"})
        EXPECT_EQ(shell->screen().find(copys), std::string::npos) << copys << "\n" << shell->screen();
}

TEST_F(Popup, EveryByteFromTheDoorAtFullSpeedLeavesThePopupWorking) {
    ASSERT_NO_FATAL_FAILURE(install(0));
    ASSERT_NO_FATAL_FAILURE(run("echo every byte"));
    const std::string before = shell->cells();
    ASSERT_NO_FATAL_FAILURE(open_popup());
    // Every value but the failure code 254, in a shuffled order, three times over, in one burst.
    std::string bytes;
    std::mt19937 random(7);
    for (int round = 0; round < 3; ++round) {
        std::string all;
        for (int b = 0; b < 256; ++b)
            if (b != 254) all.push_back(static_cast<char>(b));
        std::shuffle(all.begin(), all.end(), random);
        bytes += all;
    }
    door.send(bytes);
    // Once the burst is taken, F9 empties both lines and a keypad 1 stands alone on them.
    bool alone = false;
    for (auto deadline = Clock::now() + 20s; !alone && Clock::now() < deadline;) {
        shell->type(key_f9);
        door.send("\x31");
        alone = wait_for(*shell, door,
                         {row_is(*shell, 1, ""), row_is(*shell, 2, "h"), door_row(door, 3, "H "),
                          door_row_blank(door, 4)},
                         1s);
    }
    ASSERT_TRUE(alone) << shell->screen();
    ASSERT_NO_FATAL_FAILURE(close_popup(before));
}

// The door's device is a link the test points at a pty of its choice, as a USB adapter comes
// back under the same name; pointed nowhere first when a line goes, since another test may get
// the pty's number at once.
class PopupLine : public Popup {
protected:
    fs::path link() const { return work.path() / "door"; }
    void plug(const DoorLine& line) {
        fs::remove(link());
        fs::create_symlink(line.device(), link());
    }
    void unplug(std::unique_ptr<DoorLine>& line) {
        fs::remove(link());
        fs::create_symlink(work.path() / "no-such-device", link());
        line.reset();
    }
};

TEST_F(PopupLine, ALineThatGoesAwayIsShownAtOnceAndComesBackSetUpAfresh) {
    auto line = std::make_unique<DoorLine>();
    plug(*line);
    ASSERT_NO_FATAL_FAILURE(install(0, link().string()));
    ASSERT_NO_FATAL_FAILURE(run("echo before"));
    const std::string before = shell->cells();
    ASSERT_NO_FATAL_FAILURE(open_popup(*line));
    line->send("\x31\x15");  // keypad h, e
    shell->type("hej");
    ASSERT_TRUE(wait_for(*shell, *line, {row_is(*shell, 1, "hej"), row_is(*shell, 2, "he"), door_row(*line, 1, "HEJ"),
                                         door_row(*line, 3, "HE")}));

    unplug(line);
    ASSERT_TRUE(wait_for(*shell, door, {screen_has(*shell, "/door) kopplades bort"), row_is(*shell, 1, "hej"),
                                        row_is(*shell, 2, "he")}, 3s));
    shell->type(" du");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "hej du")}));

    // A fresh unit on the same name: set up, shown the conversation as it stands, the notice gone.
    line = std::make_unique<DoorLine>();
    plug(*line);
    ASSERT_TRUE(wait_for(*shell, *line,
                         {{"the unit got the initialisation sequence",
                           [&] { return line->received.starts_with(init_sequence + clear_display); }},
                          door_row(*line, 1, "HEJ DU"), door_row(*line, 3, "HE"), screen_lacks(*shell, "kopplades bort")},
                         5s));
    EXPECT_TRUE(line->display.backlight());
    line->send("\x33");  // keypad j
    ASSERT_TRUE(wait_for(*shell, *line, {row_is(*shell, 2, "hej"), door_row(*line, 3, "HEJ")}));
    ASSERT_NO_FATAL_FAILURE(close_popup(before, *line));
}

// Between pop-ups the port belongs to nobody: another program may take it, and what the door
// sent meanwhile (a visitor's keys, a failure byte) is no part of the next conversation, which
// tells the loss as a transfer error.
TEST_F(Popup, BetweenPopupsTheDoorIsFreeAndWhatItSentIsNotKept) {
    ASSERT_NO_FATAL_FAILURE(install(0));
    ASSERT_NO_FATAL_FAILURE(run("echo between"));
    const std::string before = shell->cells();
    ASSERT_NO_FATAL_FAILURE(open_popup());
    ASSERT_FALSE(holders_of(door.device()).empty()) << "the pop-up holds its line";
    ASSERT_NO_FATAL_FAILURE(close_popup(before));
    ASSERT_TRUE(wait_for(*shell, door, {{"nobody in the session holds the line",
                                         [&] { return holders_of(door.device()).empty(); }}}));
    {
        const int other = ::open(door.device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "another program may lock the line";
        ::close(other);
    }

    door.send("\x31\x15\x33\xfe");  // h, e, j and the failure byte, while no pop-up listens
    shell->type(alt_1);
    ASSERT_TRUE(wait_for(*shell, door,
                         {row_is(*shell, 1, "Tamburo klar" + std::string(36, ' ') + "Överföringsfel"),
                          row_is(*shell, 2, ""), door_row_blank(door, 3)}));
    door.send("\x35");  // n
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 2, "n"), door_row(door, 3, "N ")}));
    ASSERT_NO_FATAL_FAILURE(close_popup(before));
}

// The failure byte ends the pop-up at once: the keyboard poll of the same pass does not sleep
// out the idle minute before the closing.
TEST_F(Popup, TheDoorsFailureByteClosesThePopupAtOnce) {
    ASSERT_NO_FATAL_FAILURE(install(0));
    ASSERT_NO_FATAL_FAILURE(run("echo failing door"));
    const std::string before = shell->cells();
    ASSERT_NO_FATAL_FAILURE(open_popup());
    door.send("\xfe");
    ASSERT_TRUE(wait_for(*shell, door,
                         {row_is(*shell, 1, "Tamburoprogrammet avlutat."),
                          row_is(*shell, 2, "Ligger kvar minnesresident."),
                          door_ends_with(door, clear_display + clear_display + closing_sequence)},
                         10s));
    ASSERT_TRUE(wait_for(*shell, door, {{"the screen as it was", [&] { return shell->cells() == before; }}}));
    ASSERT_NO_FATAL_FAILURE(run("echo after"));
}

// A copy that does not answer (stopped) does not freeze the session: after a while the hot key
// goes on to the program as the terminal sent it, with what followed it, and the copy is asked
// again at the next hot key, once it runs again.
TEST_F(Popup, ACopyThatDoesNotAnswerIsPassedByAndAskedAgainAtTheNextHotKey) {
    ASSERT_NO_FATAL_FAILURE(install(0));
    ASSERT_NO_FATAL_FAILURE(run("echo stopped"));
    const pid_t copy = copy_pid();
    ASSERT_GT(copy, 0);
    ASSERT_EQ(kill(copy, SIGSTOP), 0);
    shell->type("clear; read -r x; printf '%s' \"$x\" | od -An -tx1; echo end$((6*7))\r");
    shell->type(alt_1 + "\r");
    ASSERT_TRUE(wait_for(*shell, door, {screen_has(*shell, " 1b 31"), screen_has(*shell, "end42")}, 10s));
    ASSERT_EQ(kill(copy, SIGCONT), 0);

    // The activation given up draws nothing once the copy runs; the next hot key opens it.
    ASSERT_NO_FATAL_FAILURE(run("echo resumed"));
    EXPECT_TRUE(wait_for(*shell, door, {screen_lacks(*shell, "TAMBRES2"), screen_lacks(*shell, "Tamburo klar")}));
    const std::string before = shell->cells();
    ASSERT_NO_FATAL_FAILURE(open_popup());
    ASSERT_NO_FATAL_FAILURE(close_popup(before));
}

}  // namespace
