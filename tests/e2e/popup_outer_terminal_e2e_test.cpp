// The pop-up in a real outer terminal (tmux): what the terminal shows, the modes the program
// behind asked of it and its scrollback are the same before Alt+1 and after ESC, and while the
// pop-up is open the terminal is in the plain state.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <climits>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "tests/e2e/harness.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// The pane's state as tmux holds it: its cells (with every attribute, trailing blanks as they
// are), the scrollback's length, the cursor and the modes a program sets.
struct PaneState {
    std::string cells;
    std::string history;
    std::string cursor;
    std::string modes;
};

const char* const mode_formats =
    "alternate=#{alternate_on} mouse=#{mouse_any_flag}#{mouse_button_flag}#{mouse_all_flag}"
    "#{mouse_standard_flag}#{mouse_sgr_flag}#{mouse_utf8_flag} keypad=#{keypad_flag} "
    "cursorkeys=#{keypad_cursor_flag} insert=#{insert_flag} origin=#{origin_flag} wrap=#{wrap_flag} "
    "region=#{scroll_region_upper},#{scroll_region_lower} cursor=#{cursor_flag}";

// The modes while the pop-up is open: the plain state it expects, whatever the program set, and
// the cursor shown.
const std::string plain_modes = "alternate=1 mouse=000000 keypad=0 cursorkeys=0 insert=0 origin=0 wrap=1 "
                                "region=0,24 cursor=1";

class PopupInTmux : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
        tag = std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
        runtime = session_place(work);
        socket = (work.path() / "tmux.sock").string();
        work.write("tmux.conf",
                   "set -g status off\nset -g default-terminal tmux-256color\nset -g history-limit 5000\n"
                   "set -sg escape-time 0\n");
        work.write("client", "#!/bin/sh\nexec tmux -S " + socket + " -f " + (work.path() / "tmux.conf").string() +
                                 " new-session -s t /bin/sh\n");
        chmod((work.path() / "client").c_str(), 0700);
        work.write("setup.dat", setup_file(9600, {"Välkommen", "Ett ögonblick"}, "", 0));
        client = std::make_unique<Program>(
            (work.path() / "client").string(), work.path(),
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.string(), "SHELL=/bin/sh",
                                     "ENV=" + (work.path() / "shrc").string(), "HOME=" + work.path().string(),
                                     "PATH=" + bin_dir() + ":/usr/sbin:/usr/bin:/sbin:/bin", "TAMBRES2_SESSION=",
                                     "TAMBRES2_E2E_TAG=" + tag, "TAMBURO_COM1=" + door.device(), "LANG=C.UTF-8"});
        ASSERT_TRUE(wait_for(*client, door, {pane_row_is(1, "outer$")}, 10s));
        keys("tambres2 Enter");
        ASSERT_TRUE(wait_for(*client, door, {pane_has("inner$")}, 10s));
    }
    void TearDown() override {
        if (tag.empty()) return;
        tmux("kill-server");
        client.reset();
        for (pid_t pid : processes_tagged(tag)) kill(pid, SIGKILL);
        for (auto deadline = Clock::now() + 5s; !processes_tagged(tag).empty() && Clock::now() < deadline;)
            poll(nullptr, 0, 10);
    }

    // A tmux command against this test's server; its output.
    std::string tmux(const std::string& command) const {
        std::string line = "tmux -S " + socket + " " + command + " 2>/dev/null";
        std::string out;
        if (FILE* p = ::popen(line.c_str(), "r")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
    // Keys by tmux's names, sent to the pane as a terminal would send them.
    void keys(const std::string& names) const { tmux("send-keys -t t " + names); }
    void text(const std::string& literal) const {
        std::string quoted = "'";
        for (char c : literal) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        tmux("send-keys -t t -l " + quoted + "'");
    }

    std::string pane_text() const { return tmux("capture-pane -p -t t"); }
    std::string pane_row(int y) const {
        std::istringstream rows(pane_text());
        std::string row;
        for (int i = 0; i < y && std::getline(rows, row); ++i) {
        }
        while (!row.empty() && row.back() == ' ') row.pop_back();
        return row;
    }
    Condition pane_row_is(int y, const std::string& expected) const {
        return {"pane row " + std::to_string(y) + " is \"" + expected + "\"",
                [this, y, expected] { return pane_row(y) == expected; }};
    }
    Condition pane_has(const std::string& expected) const {
        return {"the pane shows \"" + expected + "\"",
                [this, expected] { return pane_text().find(expected) != std::string::npos; }};
    }
    PaneState state() const {
        return {tmux("capture-pane -p -N -e -t t"), tmux("display -p -t t '#{history_size}'"),
                tmux("display -p -t t '#{cursor_x},#{cursor_y}'"), tmux("display -p -t t '" + std::string(mode_formats) + "'")};
    }
    // The pane's state once it has stopped changing (the program has drawn all it will).
    PaneState settled() {
        PaneState last = state();
        for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
            wait_until(*client, door, [] { return false; }, 200ms);
            PaneState now = state();
            if (now.cells == last.cells && now.cursor == last.cursor && now.modes == last.modes) return now;
            last = now;
        }
        return last;
    }

    void grow_and_pop_up(int rows, const std::string& command, const std::string& last);

    void open_popup() {
        keys("M-1");
        ASSERT_TRUE(wait_for(*client, door, {pane_row_is(1, "Tamburo klar"), pane_row_is(2, "")}, 10s))
            << pane_text();
    }
    void close_popup() {
        keys("Escape");
        ASSERT_TRUE(wait_for(*client, door, {pane_row_is(1, "Tamburoprogrammet avlutat.")}, 10s)) << pane_text();
        ASSERT_TRUE(wait_for(*client, door,
                             {{"the closing lines gone", [&] {
                                   return pane_text().find("Tamburoprogrammet avlutat.") == std::string::npos;
                               }}},
                             10s));
    }

    // This test's process of that name, or -1.
    pid_t tagged_named(const std::string& name) const {
        for (pid_t pid : processes_tagged(tag)) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string found;
            if (std::getline(comm, found) && found == name) return pid;
        }
        return -1;
    }

    // The rows of the session's pty (the session host passes a resize on to it), or -1.
    int session_rows() const {
        std::string pane_tty = tmux("display -p -t t '#{pane_tty}'");
        while (!pane_tty.empty() && pane_tty.back() == '\n') pane_tty.pop_back();
        for (pid_t pid : processes_tagged(tag)) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            char tty[PATH_MAX];
            ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), tty, sizeof tty - 1);
            if (!std::getline(comm, name) || name != "sh" || n <= 0) continue;
            tty[n] = 0;
            if (pane_tty == tty) continue;  // the shell outside, in the pane
            int fd = open(tty, O_RDONLY | O_NOCTTY | O_CLOEXEC);
            winsize ws{};
            bool known = fd >= 0 && ioctl(fd, TIOCGWINSZ, &ws) == 0;
            if (fd >= 0) close(fd);
            if (known) return ws.ws_row;
        }
        return -1;
    }
    Condition session_rows_are(int rows) const {
        return {"the session's pty has " + std::to_string(rows) + " rows", [this, rows] { return session_rows() == rows; }};
    }

    ScratchDir work;
    DoorLine door;
    fs::path runtime;
    std::string socket;
    std::string tag;
    std::unique_ptr<Program> client;
};

// The rows of two captures that differ, each before and after, for a failure message.
std::string rows_that_differ(const std::string& before, const std::string& after) {
    std::istringstream a(before), b(after);
    std::string out, x, y;
    for (int row = 1; static_cast<bool>(std::getline(a, x)) | static_cast<bool>(std::getline(b, y)); ++row, x.clear(), y.clear())
        if (x != y) out += "row " + std::to_string(row) + "\n before " + x + "\n after  " + y + "\n";
    return out;
}

struct ScreenCase {
    const char* name;
    std::string command;  // typed at the session's prompt
    std::string shows;    // on the pane once the program has drawn
    std::string quit;     // keys by tmux's names that end the program
};

std::vector<ScreenCase> screen_cases() {
    // Every attribute the terminal can show, one word each, on a screen with scrollback above,
    // erased cells around it and a line erased in a colour.
    std::string attributes =
        "seq 1 60; printf '"
        "\\033[2mdim\\033[0m \\033[1;2mbolddim\\033[0m \\033[3mitalic\\033[0m \\033[4munder\\033[0m "
        "\\033[21mdouble\\033[0m \\033[4:3mcurly\\033[0m \\033[4:4mdotted\\033[0m \\033[4:5mdashed\\033[0m "
        "\\033[4;58;5;1munder256\\033[0m \\033[4;58;2;255;0;0munderrgb\\033[0m \\033[4:3;58:5:2mcurlycol\\033[0m\\n"
        "\\033[5mblink\\033[0m \\033[7mreverse\\033[0m \\033[8mconceal\\033[0m \\033[9mstrike\\033[0m "
        "\\033[53mover\\033[0m \\033[31mred\\033[0m \\033[38;5;1mred256\\033[0m \\033[91mbright\\033[0m "
        "\\033[38;5;9mbright256\\033[0m \\033[38;5;200;48;5;17mpink\\033[0m \\033[38;2;10;200;30;48;2;1;2;3mrgb\\033[0m "
        "\\033[42mbg\\033[0m\\n"
        "\\344\\270\\255\\346\\226\\207 e\\314\\201 \\033[1;3;4;9;38;5;33mall\\033[0m\\n\\033[44m\\033[K\\033[0m\\n'";
    return {
        {"a shell line with every attribute", attributes, "bright256", ""},
        {"vim with syntax colours and a curly coloured underline", "vim -u vimrc -N -i NONE program.c", "wrong",
         "Escape : q ! Enter"},
        {"htop with the mouse on", "sh -c 'htop -d 100; true'", "F10Quit", "q"},
        {"less", "less lines", "line 24 of the log", "q"},
        // Drawing modes a program may leave on (a binary written to the screen often does), held
        // while the pop-up is open, then switched off before the next case.
        {"insert mode, no autowrap, origin mode in a scroll region",
         "printf 're''ady\\033[4h\\033[?7l\\033[5;20r\\033[?6h'; read x; printf '\\033[4l\\033[?7h\\033[?6l\\033[r'",
         "ready", "Enter"},
    };
}

TEST_F(PopupInTmux, EachScreenModeAndTheScrollbackComeBackAsTheyWere) {
    std::string lines;
    for (int i = 1; i <= 200; ++i) lines += "line " + std::to_string(i) + " of the log\n";
    work.write("lines", lines);
    work.write("program.c",
               "#include <stdio.h>\n/* a comment */\nint main(void) {\n    const char *s = \"text\";\n"
               "    int wrong = 42;\n    return printf(\"%s %d\\n\", s, wrong) < 0;\n}\n");
    // Undercurl in red, as a spell checker or a language server marks a word.
    work.write("vimrc",
               "syntax on\nexe \"set t_Cs=\\e[4:3m t_Ce=\\e[4:0m t_AU=\\e[58;5;%dm\"\n"
               "hi Error cterm=undercurl ctermul=1 ctermfg=NONE ctermbg=NONE\nmatch Error /wrong/\n");
    for (const ScreenCase& c : screen_cases()) {
        SCOPED_TRACE(c.name);
        text("clear; " + c.command);
        keys("Enter");
        ASSERT_TRUE(wait_for(*client, door, {pane_has(c.shows)}, 10s)) << pane_text();
        const PaneState before = settled();
        // htop redraws on its own: held still, so that only the pop-up could change the pane.
        const pid_t held = tagged_named("htop");
        if (held > 0) kill(held, SIGSTOP);

        ASSERT_NO_FATAL_FAILURE(open_popup());
        // A mouse report the terminal sent as the pop-up opened, then a key: only the key counts.
        tmux("send-keys -t t -H 1b 5b 4d 20 21 21");
        text("x");
        ASSERT_TRUE(wait_for(*client, door, {{"the key on the reply line", [&] {
                                                  return pane_row(1).find('x') != std::string::npos;
                                              }}}));
        EXPECT_EQ(pane_row(1), "x");
        const PaneState open = state();
        EXPECT_EQ(open.modes.substr(0, plain_modes.size()), plain_modes);
        EXPECT_EQ(open.history, before.history) << "the conversation in the scrollback";
        ASSERT_NO_FATAL_FAILURE(close_popup());

        const PaneState after = settled();
        EXPECT_EQ(after.cells, before.cells) << rows_that_differ(before.cells, after.cells);
        EXPECT_EQ(after.history, before.history);
        EXPECT_EQ(after.cursor, before.cursor);
        EXPECT_EQ(after.modes, before.modes);
        if (held > 0) {
            EXPECT_NE(before.modes.find("mouse=1"), std::string::npos) << before.modes;
            kill(held, SIGCONT);
        }
        if (!c.quit.empty()) keys(c.quit);
        ASSERT_TRUE(wait_for(*client, door, {pane_has("inner$")}, 10s)) << pane_text();
    }
}

// tmux pulls lines back from its scrollback when the pane grows; the pop-up's close puts back the
// screen and cursor the session host has, which must be tmux's, and the shell's next line goes
// below the last one. `command` is run with the pane `rows` high, its output ending with `last`;
// then the pane is made 20 rows high and 25 again.
void PopupInTmux::grow_and_pop_up(int rows, const std::string& command, const std::string& last) {
    tmux("resize-window -t t -y " + std::to_string(rows));
    ASSERT_TRUE(wait_for(*client, door, {session_rows_are(rows)}, 10s));
    text("clear; " + command);
    keys("Enter");
    ASSERT_TRUE(wait_for(*client, door, {pane_row_is(rows - 1, last), pane_row_is(rows, "inner$")}, 30s))
        << pane_text();
    const PaneState before = settled();
    for (int size : {20, 25}) {
        tmux("resize-window -t t -y " + std::to_string(size));
        ASSERT_TRUE(wait_for(*client, door, {session_rows_are(size)}, 10s));
    }
    const PaneState grown = settled();
    ASSERT_EQ(pane_row(24), last) << "tmux took its lines back\n" << grown.cells;
    if (rows == 25) {
        ASSERT_EQ(grown.cursor, before.cursor);
        ASSERT_EQ(grown.cells, before.cells) << rows_that_differ(before.cells, grown.cells);
    }

    ASSERT_NO_FATAL_FAILURE(open_popup());
    ASSERT_NO_FATAL_FAILURE(close_popup());
    const PaneState after = settled();
    EXPECT_EQ(after.cells, grown.cells) << rows_that_differ(grown.cells, after.cells);
    EXPECT_EQ(after.cursor, grown.cursor);
    text("echo hi");
    keys("Enter");
    ASSERT_TRUE(wait_for(*client, door, {pane_row_is(24, "hi"), pane_row_is(25, "inner$")}, 10s)) << pane_text();
    EXPECT_EQ(pane_row(22), last);
    EXPECT_EQ(pane_row(23), "inner$ echo hi");
}

TEST_F(PopupInTmux, AfterThePaneShrankAndGrewBackThePopupLeavesItAsTmuxHasIt) {
    grow_and_pop_up(25, "seq 1 60", "60");
}

TEST_F(PopupInTmux, AfterLongOutputInASmallPaneGrownThePopupLeavesItAsTmuxHasIt) {
    // Output the session host passed over without reading it all, then lines tmux gives back.
    grow_and_pop_up(20, "seq 1 100000", "100000");
}

}  // namespace
