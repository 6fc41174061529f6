// tamburo2 against doorsim, as a user runs the two: the simulator's trace read line by line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

// doorsim in trace mode: its keys come from a pipe, its trace goes to a pipe.
class DoorSim {
public:
    explicit DoorSim(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
            std::vector<char*> argv;
            std::string binary = bin_dir() + "/doorsim";
            argv.push_back(binary.data());
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        keys_ = in[1];
        trace_ = out[0];
        ::fcntl(trace_, F_SETFL, ::fcntl(trace_, F_GETFL) | O_NONBLOCK);
    }

    ~DoorSim() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(keys_);
        ::close(trace_);
    }

    void type(const std::string& keys) { ASSERT_EQ(::write(keys_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // Reads the trace so far; each line without its time stamp.
    void pump() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(trace_, buf, sizeof buf)) > 0) {
            partial_.append(buf, static_cast<std::size_t>(n));
            std::size_t eol;
            while ((eol = partial_.find('\n')) != std::string::npos) {
                std::string line = partial_.substr(0, eol);
                partial_.erase(0, eol + 1);
                std::size_t gap = line.find("  ");
                lines.push_back(gap == std::string::npos ? line : line.substr(gap + 2));
            }
        }
    }

    // Ends it the way a user's Ctrl-C or a SIGTERM does; its last trace lines come then.
    int stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        ::fcntl(trace_, F_SETFL, ::fcntl(trace_, F_GETFL) & ~O_NONBLOCK);
        pump();
        return status;
    }

    std::size_t count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
    std::size_t count_prefix(const std::string& prefix) const {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }
    std::string all() const {
        std::string s;
        for (const std::string& l : lines) s += l + "\n";
        return s;
    }

    std::vector<std::string> lines;

private:
    pid_t pid_ = -1;
    int keys_ = -1;
    int trace_ = -1;
    std::string partial_;
};

bool until(Program& program, DoorSim& sim, const std::function<bool()>& done, Clock::duration timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        program.pump();
        sim.pump();
        if (done()) return true;
        ::poll(nullptr, 0, 10);
    }
    return false;
}

const std::vector<std::string> decoded_start = {
    "ESC E define character 1: 04 00 0E 01 0F 11 0F 00",
    "ESC E define character 2: 04 04 0A 11 1F 11 11 00",
    "ESC E define character 3: 0A 04 0A 11 1F 11 11 00",
    "ESC 1 1 B set-up",
    "ESC 2 1 C set-up",
    "ESC 3 1 D set-up",
    "ESC 4 1 E set-up",
    "FF form feed",
    "ESC Q backlight on",
    "ESC v unit command (ends the set-up)",
    "ESC L cursor home",
    "ESC J erase to end of display",
};

// The trace's commands from the program, without doorsim's own notes ("-> XOFF", "line held
// by a program" ...).
std::vector<std::string> received(const DoorSim& sim) {
    std::vector<std::string> r;
    for (const std::string& l : sim.lines)
        if (!l.starts_with("-> ") && !l.starts_with("doorsim on") && !l.starts_with("TAMBURO_COM1=") &&
            !l.starts_with("line "))
            r.push_back(l);
    return r;
}

class TamburoOnDoorsim : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("setup.dat", setup_file(9600, {"Välkommen"}, "", 0));
        sim = std::make_unique<DoorSim>(std::vector<std::string>{
            "--trace", "--link", link, "--baud", "9600", "--buffer", "32"});
        ASSERT_TRUE(wait_for_link());
    }
    bool wait_for_link() {
        for (int i = 0; i < 500; ++i) {
            if (std::filesystem::is_symlink(link)) return true;
            ::poll(nullptr, 0, 10);
        }
        return false;
    }
    std::unique_ptr<Program> start_program() {
        auto p = std::make_unique<Program>(bin_dir() + "/tamburo2", dir.path(),
                                           std::vector<std::string>{"TAMBURO_COM1=" + link});
        return p;
    }
    // Ends it with ESC once its last step is done (a send under way would take the key).
    void end_program(Program& p) {
        ASSERT_TRUE(until(p, *sim, [&] { return p.idle(); })) << p.screen();
        p.type(key_esc);
        ASSERT_TRUE(until(p, *sim, [&] { return p.exit_status().has_value(); })) << p.screen();
        // Start-up and closing sequence each end with a form feed.
        const std::size_t form_feeds = 2 * ++runs_;
        ASSERT_TRUE(until(p, *sim, [&] { return sim->count("FF form feed") >= form_feeds; }, 5s)) << sim->all();
    }

    // Waits until the trace holds `line` n times.
    bool wait_trace(const std::string& line, std::size_t n) {
        auto deadline = Clock::now() + 10s;
        for (;;) {
            sim->pump();
            if (sim->count(line) >= n) return true;
            if (Clock::now() > deadline) return false;
            ::poll(nullptr, 0, 10);
        }
    }

    bool wait_prefix(const std::string& prefix, std::size_t n) {
        auto deadline = Clock::now() + 10s;
        for (;;) {
            sim->pump();
            if (sim->count_prefix(prefix) >= n) return true;
            if (Clock::now() > deadline) return false;
            ::poll(nullptr, 0, 10);
        }
    }

    ScratchDir dir;
    std::string link = (dir.path() / "door").string();
    std::unique_ptr<DoorSim> sim;
    std::size_t runs_ = 0;
};

// Keys that send nothing say so in the trace, and a raw byte out of range leaves the entry open
// for the next number.
TEST_F(TamburoOnDoorsim, TraceTellsOfKeysThatSendNothing) {
    int line = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    ASSERT_TRUE(wait_trace("line held by a program", 1));
    sim->type("w\x12" "300\r5\r");
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && sim->count_prefix("-> raw byte") == 0) {
        sim->pump();
        ::poll(nullptr, 0, 10);
    }
    EXPECT_EQ(sim->count("no key for \"w\" on the keypad, nothing sent"), 1u) << sim->all();
    EXPECT_EQ(sim->count("raw byte: 300 is not 0-255, nothing sent"), 1u) << sim->all();
    EXPECT_EQ(sim->count("-> raw byte 5 (05)"), 1u) << sim->all();
    ::close(line);
}

TEST_F(TamburoOnDoorsim, ConversationThroughTheSimulatorLosesNoByteUnderXoff) {
    auto p = start_program();
    ASSERT_TRUE(until(*p, *sim, [&] { return received(*sim).size() >= decoded_start.size(); })) << sim->all();
    EXPECT_EQ(received(*sim), decoded_start) << sim->all();
    ASSERT_TRUE(until(*p, *sim, [&] { return p->row(1) == "Tamburo väntar.."; })) << p->screen();

    sim->type("hej");
    ASSERT_TRUE(until(*p, *sim, [&] { return p->row(2) == "hej" && p->idle(); })) << p->screen();

    p->type("Kom in\r");
    ASSERT_TRUE(until(*p, *sim, [&] { return sim->count("text \"N\"") == 1; })) << sim->all();

    // Past 40 characters every key redraws both rows, 200 bytes each time: far more than the
    // 32-byte buffer holds, so the simulator holds the program with XOFF again and again.
    const std::string more = "abcdefghijklmnopqrstuvxyzabcdefghijklmnop";
    sim->type(more);
    const std::string line = "hej" + more;
    ASSERT_TRUE(until(*p, *sim, [&] { return p->row(2) == line; })) << p->screen();
    // The last redraw ends with the last letter at row 4, column 20, and the buffer has let go.
    ASSERT_TRUE(until(*p, *sim, [&] {
        auto r = received(*sim);
        return r.size() > 2 && r[r.size() - 2] == "ESC Y row 4 col 20" && r.back() == "text \"P\"" &&
               sim->count_prefix("-> XOFF") == sim->count_prefix("-> XON");
    }, 20s)) << sim->all();
    EXPECT_GE(sim->count_prefix("-> XOFF"), 2u) << sim->all();
    end_program(*p);

    EXPECT_EQ(sim->stop(), 0);
    std::string upper = line;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::vector<std::string> last(sim->lines.end() - 5, sim->lines.end());
    EXPECT_TRUE(last[0].starts_with("end: received ")) << last[0];
    EXPECT_NE(last[0].find("unknown 0,"), std::string::npos) << last[0];
    EXPECT_NE(last[0].find("light off"), std::string::npos) << last[0];
    EXPECT_EQ(last[1], "display row 1 |KOM IN              |");
    EXPECT_EQ(last[3], "display row 3 |" + upper.substr(4, 20) + "|");
    EXPECT_EQ(last[4], "display row 4 |" + upper.substr(24, 20) + "|");
}

// A real line keeps nothing while nobody listens: keys typed before a program opens the line,
// between two programs, or sent to one that closed without reading them never reach the next.
TEST_F(TamburoOnDoorsim, KeysTypedWhileNoProgramHoldsTheLineAreDropped) {
    // What the program reads once `key` is typed: exactly that key's code, as the trace gives it.
    auto reads_only = [&](int line, const std::string& key) {
        sim->type(key);
        ASSERT_TRUE(wait_prefix("-> key " + key + " (", 1)) << sim->all();
        std::string got;
        auto deadline = Clock::now() + 10s;
        while (got.empty() && Clock::now() < deadline) {
            char buf[64];
            ssize_t n = ::read(line, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            else ::poll(nullptr, 0, 10);
        }
        std::string sent = "-> key " + key + " (";
        for (const std::string& l : sim->lines)
            if (l.starts_with(sent)) sent = l.substr(sent.size(), 2);
        ASSERT_EQ(got.size(), 1u) << e2e::hex(got) << "\n" << sim->all();
        EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(got[0])), std::stoi(sent, nullptr, 16)) << sim->all();
    };
    sim->type("abc");
    for (const char* key : {"a", "b", "c"})
        EXPECT_TRUE(wait_prefix(std::string("-> key ") + key + " (", 1)) << sim->all();
    auto dropped = [&] {
        return std::count_if(sim->lines.begin(), sim->lines.end(),
                             [](const std::string& l) { return l.ends_with(") dropped: no program holds the line"); });
    };
    EXPECT_EQ(dropped(), 3) << sim->all();

    int line = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    ASSERT_TRUE(wait_trace("line held by a program", 1)) << sim->all();
    reads_only(line, "x");
    // Sent, and left unread by a program that goes.
    sim->type("e");
    ASSERT_TRUE(wait_prefix("-> key e (", 1)) << sim->all();
    ::close(line);
    ASSERT_TRUE(wait_trace("line held by no program: keys typed now are dropped", 1)) << sim->all();
    sim->type("d");
    ASSERT_TRUE(wait_prefix("-> key d (", 1)) << sim->all();
    EXPECT_EQ(dropped(), 4) << sim->all();

    line = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    ASSERT_TRUE(wait_trace("line held by a program", 2)) << sim->all();
    reads_only(line, "y");
    ::close(line);
}

// The picture's status line says while no program holds the line, and a key typed then says it
// was dropped.
TEST(DoorsimPicture, TheStatusLineSaysWhetherAProgramHoldsTheLine) {
    ScratchDir dir;
    Program sim(bin_dir() + "/doorsim", dir.path(), {});
    auto shown = [&](const std::string& text) { return sim.screen().find(text) != std::string::npos; };
    auto wait_shown = [&](const std::string& text, bool yes) {
        auto deadline = Clock::now() + 10s;
        for (;;) {
            sim.pump();
            if (shown(text) == yes) return true;
            if (Clock::now() > deadline) return false;
            ::poll(nullptr, 0, 10);
        }
    };
    const std::string nobody = "(no program)";
    ASSERT_TRUE(wait_shown(nobody, true)) << sim.screen();
    std::string screen = sim.screen();
    std::size_t at = screen.find("TAMBURO_COM1=") + 13;
    const std::string device = screen.substr(at, screen.find(' ', at) - at);
    int line = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0) << device;
    EXPECT_TRUE(wait_shown(nobody, false)) << sim.screen();
    ::close(line);
    EXPECT_TRUE(wait_shown(nobody, true)) << sim.screen();
    sim.type("b");
    EXPECT_TRUE(wait_shown("no program: key b dropped", true)) << sim.screen();
    EXPECT_TRUE(wait_shown("dropped 1", true)) << sim.screen();
}

TEST_F(TamburoOnDoorsim, SimulatorOutlivesTheProgramClosingAndReopeningTheLine) {
    for (int run = 1; run <= 2; ++run) {
        auto p = start_program();
        ASSERT_TRUE(until(*p, *sim, [&] { return sim->count("ESC J erase to end of display") == std::size_t(run); }))
            << sim->all();
        ASSERT_TRUE(until(*p, *sim, [&] { return p->row(1) == "Tamburo väntar.." && p->idle(); })) << p->screen();
        sim->type("x");
        ASSERT_TRUE(until(*p, *sim, [&] { return p->row(2) == "x"; })) << "run " << run << "\n" << p->screen();
        end_program(*p);
    }
    EXPECT_EQ(sim->count("ESC v unit command (ends the set-up)"), 2u);
    EXPECT_EQ(sim->count("ESC i unit command (in the closing)"), 2u);
}

}  // namespace

namespace {

// At 1200 bit/s a function-key text takes most of a second on the line. ESC right after it: the
// close waits for what is queued, so the text and the closing sequence both reach the unit.
TEST_F(TamburoOnDoorsim, CloseWaitsForTheQueuedBytesOnASlowLine) {
    sim.reset();
    const std::string slow_link = (dir.path() / "slow-door").string();
    link = slow_link;
    sim = std::make_unique<DoorSim>(std::vector<std::string>{
        "--trace", "--link", slow_link, "--baud", "1200", "--buffer", "32"});
    ASSERT_TRUE(wait_for_link());
    std::string text;
    for (int i = 0; i < 79; ++i) text += static_cast<char>('a' + i % 26);
    dir.write("setup.dat", setup_file(1200, {"Välkommen", text}, "", 0));
    auto p = start_program();
    ASSERT_TRUE(until(*p, *sim, [&] { return p->row(1) == "Tamburo väntar.." && p->idle(); }, 20s)) << p->screen();
    p->type(key_f2);
    ASSERT_TRUE(until(*p, *sim, [&] { return p->row(1) == text; })) << p->screen();
    p->type(key_esc);
    auto asked = Clock::now();
    ASSERT_TRUE(until(*p, *sim, [&] { return p->exit_status().has_value(); })) << p->screen();
    std::cout << "ESC to the end at 1200 bit/s: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count() << " ms\n";
    EXPECT_EQ(*p->exit_status(), 0);
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    ASSERT_TRUE(until(*p, *sim, [&] { return sim->count("FF form feed") >= 2; }, 10s)) << sim->all();
    EXPECT_EQ(sim->count("text \"" + upper + "\""), 1u) << sim->all();
    auto r = received(*sim);
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r.end()[-3], "ESC R backlight off") << sim->all();
    EXPECT_TRUE(r.end()[-2].starts_with("ESC i")) << sim->all();
    EXPECT_EQ(r.end()[-1], "FF form feed") << sim->all();
}

}  // namespace
