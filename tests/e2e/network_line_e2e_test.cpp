// Both programs with the door unit behind ser2net on the loopback: TAMBURO_COM1 names
// rfc2217://HOST:PORT or socket://HOST:PORT, and the line does all a local one does.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>

#include "tests/e2e/harness.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// Text on the monitor's first row once tamburo2 is up; the tests wait for it before they type.
const std::string waiting = "Tamburo väntar..";


// A unit that has been set up afresh: the initialisation first, its user characters defined.
Condition set_up(const DoorLine& line, std::size_t mark) {
    // The line is held by reference and must outlive the condition, while the mark is copied, so a
    // wait judges what has arrived by the time it looks.
    return {"the unit got the initialisation sequence", [&line, mark] {
                // substr throws when its start lies past the end, so the mark is clamped: with
                // mark 50 and 20 bytes received it yields an empty string and the condition is
                // just not met yet.
                return line.received.substr(std::min(mark, line.received.size())).starts_with(init_sequence) &&
                       line.display.user_char_defined(2) && line.display.user_char_defined(3);
            }};
}

// The monitor says `what` somewhere below its first rows (the port notice).
Condition foot_has(const Program& p, const std::string& what) {
    return {"the foot says \"" + what + "\"", [&p, what] {
                // Rows 1 and 2 carry the conversation and are left out, so typed text cannot pass
                // for a notice. The text must stand whole within one row.
                for (int y = 3; y <= 25; ++y)
                    if (p.row(y).find(what) != std::string::npos) return true;
                return false;
            }};
}

Condition foot_blank(const Program& p) {
    return {"the foot is blank", [&p] {
                for (int y = 21; y <= 25; ++y)
                    if (!p.row(y).empty()) return false;
                return true;
            }};
}

// The parameter chooses the server's protocol, true for RFC 2217 and false for a raw socket. The
// TEST_F tests on this fixture have no parameter, so they must not call GetParam() and name their
// protocol themselves.
class NetworkTamburo : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<Program> start(int speed, const std::string& name) {
        dir.write("setup.dat", setup_file(speed, {"Välkommen", "Ett ögonblick"}, "", 0));
        return std::make_unique<Program>(bin_dir() + "/tamburo2", dir.path(),
                                         std::vector<std::string>{"TAMBURO_COM1=" + name, "TAMBURO_LOG=" + log().string()});
    }
    fs::path log() const { return dir.path() / "samtal.log"; }
    // A failed ASSERT here leaves just this helper, not the calling test.
    void end_with_esc(Program& p) {
        p.type(key_esc);
        ASSERT_TRUE(wait_for(p, line, {exited(p), screen_has(p, "Programmet avbrutet med ESC"),
                                       door_ends_with(line, closing_sequence)}));
        // The status may be dereferenced because the ASSERT above returns unless the program has
        // exited.
        EXPECT_EQ(*p.exit_status(), 0);
    }

    // As fixture members, the directory and the door outlive the server and the program, which the
    // tests keep as locals.
    ScratchDir dir;
    DoorLine line;
};

// The conversation both ways, XOFF holding the line, F1's call signal, and ESC's closing
// sequence drained to the far end before the program ends.
TEST_P(NetworkTamburo, ConversationF1AndTheClosingSequenceGoThroughTheServer) {
    const bool rfc2217 = GetParam();
    // The server comes before the program, which needs its address at start, and as the earlier
    // local it is also destroyed after it.
    Ser2net server(line, rfc2217, dir.path());
    auto p = start(2400, server.url());
    ASSERT_TRUE(wait_for(*p, line, {row_is(*p, 1, waiting), door_got(line, 0, init_sequence + clear_display),
                                    idle(*p)}, 10s));
    // Over RFC 2217 the far port runs at setup.dat's speed; a raw server keeps its own.
    EXPECT_EQ(line.speed(), rfc2217 ? 2400 : 9600);

    p->type("Hej");
    // The reply is on row 1 of both monitor and door display, the visitor's text on monitor row 2
    // and display row 3. The monitor keeps the case as typed, the display shows capitals.
    ASSERT_TRUE(wait_for(*p, line, {row_is(*p, 1, "Hej"), door_row(line, 1, "HEJ"), idle(*p)}));
    line.send("\x31\x15\x33");  // keypad h, e, j
    ASSERT_TRUE(wait_for(*p, line, {row_is(*p, 2, "hej"), door_row(line, 3, "HEJ"), idle(*p)}));

    // Counted before the XOFF goes out, so that the wait can tell when the program has taken that
    // one byte. Typing any sooner could let " du" out before the line is held.
    long long before = p->bytes_read();
    line.send("\x13");  // XOFF
    ASSERT_TRUE(wait_for(*p, line, {has_read(*p, before, 1), idle(*p)}));
    std::size_t mark = line.received.size();
    p->type(" du");
    ASSERT_TRUE(wait_for(*p, line, {row_is(*p, 1, "Hej du"), idle(*p)}));
    // Takes in whatever has reached the door, so that the size compared next is not a stale one.
    line.pump();
    EXPECT_EQ(line.received.size(), mark) << hex(line.received.substr(mark));
    line.send("\x11");  // XON
    // The held " du" now appears behind "HEJ", which shows that XOFF delayed it and did not drop
    // it.
    ASSERT_TRUE(wait_for(*p, line, {door_row(line, 1, "HEJ DU"), idle(*p)}));

    // 0xFF is a line byte like any other (doubled on a telnet connection, both ways): the
    // door's reaches the visitor's line, and its echo reaches the door as one byte.
    before = p->bytes_read();
    mark = line.received.size();
    line.send("\xff");
    // The monitor shows byte 0xFF as a no-break space, so row 2 becomes "hej" followed by U+00A0.
    ASSERT_TRUE(wait_for(*p, line, {has_read(*p, before, 1), row_is(*p, 2, "hej\u00a0"),
                                    door_ends_with(line, "\xff"), idle(*p)}));
    // The wait above would also be met by an echo ending in two 0xFF bytes; this is what catches a
    // telnet doubling that got through to the door.
    EXPECT_EQ(line.received.substr(mark).find("\xff\xff"), std::string::npos) << hex(line.received.substr(mark));

    const int bells = line.display.bells();
    p->type(key_f1);
    // The call signal has eight steps with a 300 ms pause after each, about 2.4 s before the text
    // can be complete, hence the longer limit.
    ASSERT_TRUE(wait_for(*p, line, {row_is(*p, 1, "Välkommen"), door_row(line, 1, "VÄLKOMMEN"),
                                    {"four bells", [&] { return line.display.bells() == bells + 4; }}, idle(*p)},
                         10s));
    end_with_esc(*p);
}

// The generated names become part of the test names, so they must be unique and purely
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Schemes, NetworkTamburo, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Rfc2217" : "Raw"; });

TEST_F(NetworkTamburo, AServerThatGoesAwayIsShownAndTheDoorIsSetUpAgainWhenItIsBack) {
    Ser2net server(line, true, dir.path());
    auto p = start(4800, server.url());
    ASSERT_TRUE(wait_for(*p, line, {row_is(*p, 1, waiting), set_up(line, 0), idle(*p)}, 10s));
    p->type("hej");
    ASSERT_TRUE(wait_for(*p, line, {door_row(line, 1, "HEJ"), idle(*p)}));

    server.stop();
    ASSERT_TRUE(wait_for(*p, line, {foot_has(*p, "kopplades bort"), row_is(*p, 1, "hej")}, 5s));
    // Typed with no line at all: the monitor must take it now, and the door must show it after the
    // reconnection.
    p->type(" du");
    ASSERT_TRUE(wait_for(*p, line, {row_is(*p, 1, "hej du"), idle(*p)}));

    // A fresh unit behind the server that came back.
    line.display = door::Display{};
    // Taken before the server starts, so the first byte of the new connection lies at the mark,
    // where set_up expects the initialisation to begin.
    const std::size_t mark = line.received.size();
    server.start();
    ASSERT_TRUE(wait_for(*p, line, {set_up(line, mark), door_row(line, 1, "HEJ DU"), foot_blank(*p), idle(*p)},
                         10s));
    EXPECT_EQ(line.speed(), 4800);
    line.send("\x31");
    ASSERT_TRUE(wait_for(*p, line, {row_is(*p, 2, "h"), door_row(line, 3, "H"), idle(*p)}));
    end_with_esc(*p);
    // The reply typed partly before and partly during the loss is one entry, "hej du", and it
    // comes after both line events because a reply is recorded when it is finished, here by ESC.
    EXPECT_EQ(joined(record_events(log())),
              joined({"start tamburo2", "linjen borta: COM1 (" + server.url() +
                                            ") kopplades bort; öppnas igen när den kommer tillbaka",
                      "linjen tillbaka", "svar: hej du", "besökare: h", "slut"}));
}

// Names that can never be a line are told in the port notice, and the program runs on.
TEST_F(NetworkTamburo, AWrongNameIsToldInTheNotice) {
    struct Case {
        std::string name;
        std::string notice;
    };
    // A port with no listener, so that connecting to it is refused.
    const int refused = free_loopback_port();
    // In order: no port, a bracket never closed, a port above 65535, a host under the reserved
    // .invalid domain, which never resolves, and a port where nobody listens.
    for (const Case& c : {Case{"rfc2217://127.0.0.1", "är ingen giltig adress"},
                          Case{"socket://[::1:99", "är ingen giltig adress"},
                          Case{"rfc2217://127.0.0.1:70000", "är ingen giltig adress"},
                          Case{"rfc2217://no-such-host.invalid:2000", "kunde inte slås upp"},
                          Case{"socket://127.0.0.1:" + std::to_string(refused), "kunde inte anslutas"}}) {
        SCOPED_TRACE(c.name);
        auto p = start(9600, c.name);
        ASSERT_TRUE(wait_for(*p, line, {row_is(*p, 1, waiting), foot_has(*p, c.notice), idle(*p)}, 10s));
        p->type("ok");
        ASSERT_TRUE(wait_for(*p, line, {row_is(*p, 1, "ok"), idle(*p)}));
        p->type(key_esc);
        // Not end_with_esc, which also waits for the closing sequence at the door: with no
        // connection nothing can arrive there.
        ASSERT_TRUE(wait_for(*p, line, {exited(*p)}));
        EXPECT_EQ(*p->exit_status(), 0);
    }
}

// The pop-up of a resident copy, its door behind ser2net.
class NetworkPopup : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and a random number keep this run's processes apart from those of tests
        // running beside it; TearDown finds them by this tag in their environment.
        tag = std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
        runtime = session_place(work);
        // Needed before the shell starts, since the address goes into the environment that
        // tambres2 inherits.
        server = std::make_unique<Ser2net>(door, true, work.path());
        work.write("setup.dat", setup_file(4800, {"Välkommen", "Ett ögonblick"}, "", 0));
        shell = std::make_unique<Program>(
            "/bin/sh", work.path(),
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.string(), "SHELL=/bin/sh",
                                     "ENV=" + (work.path() / "shrc").string(), "HOME=" + work.path().string(),
                                     "PATH=" + bin_dir() + ":/usr/sbin:/usr/bin:/sbin:/bin", "TAMBRES2_SESSION=",
                                     "TAMBRES2_E2E_TAG=" + tag, "TAMBURO_COM1=" + server->url(),
                                     "TAMBURO_LOG=" + (work.path() / "samtal.log").string()});
        ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "outer$")}));
        shell->type("tambres2\r");
        ASSERT_TRUE(wait_for(*shell, door, {screen_has(*shell, "inner$")}, 10s));
    }
    void TearDown() override {
        shell.reset();
        server.reset();
        // An empty tag means SetUp never got as far as starting anything.
        if (tag.empty()) return;
        for (pid_t pid : processes_tagged(tag)) kill(pid, SIGKILL);
        // SIGKILL takes effect asynchronously, so this looks every 10 ms, for at most 5 s, until
        // the tagged processes are gone; the work directory is removed after that.
        for (auto deadline = Clock::now() + 5s; !processes_tagged(tag).empty() && Clock::now() < deadline;)
            poll(nullptr, 0, 10);
    }
    void open_popup() {
        const std::size_t mark = door.received.size();
        // The literal is split because a hex escape takes every hex digit that follows: "\x1b1"
        // would be read as one escape, not as ESC and the digit 1.
        shell->type("\x1b" "1");
        ASSERT_TRUE(wait_for(*shell, door,
                             {row_is(*shell, 1, "Tamburo klar"), door_got(door, mark, init_sequence + clear_display + clear_display)},
                             10s));
    }
    void close_popup() {
        shell->type(key_esc);
        ASSERT_TRUE(wait_for(*shell, door,
                             {row_is(*shell, 2, "Ligger kvar minnesresident."),
                              door_ends_with(door, clear_display + clear_display + closing_sequence)}));
    }

    // Members are destroyed in reverse order, so the directory and the door go after the server
    // and the shell that use them.
    ScratchDir work;
    DoorLine door;
    fs::path runtime;
    std::string tag;
    std::unique_ptr<Ser2net> server;
    std::unique_ptr<Program> shell;
};

TEST_F(NetworkPopup, ConversationF1AndTheLineGoingAndComingBack) {
    ASSERT_NO_FATAL_FAILURE(open_popup());
    EXPECT_EQ(door.speed(), 4800);
    door.send("\x31\x15\x33");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 2, "hej"), door_row(door, 3, "HEJ ")}));
    shell->type("Hej d\xc3\xa5");
    // Unlike tamburo2, the pop-up shows the typed "Hej" in small letters. The escapes are UTF-8
    // for å, and for Å on the display.
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "hej d\xc3\xa5"), door_row(door, 1, "HEJ D\xc3\x85")}));
    const int bells = door.display.bells();
    shell->type(key_f1);
    ASSERT_TRUE(wait_for(*shell, door,
                         {row_is(*shell, 1, "Välkommen"), door_row(door, 1, "VÄLKOMMEN"),
                          {"four bells", [&] { return door.display.bells() == bells + 4; }}},
                         10s));

    // The server goes while the pop-up is open: shown at once, and the door set up afresh with
    // the conversation when it is back.
    door.send("\x31");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 2, "hejh"), door_row(door, 3, "HEJH")}));
    server->stop();
    ASSERT_TRUE(wait_for(*shell, door, {screen_has(*shell, server->url() + ") kopplades bort")}, 5s));
    door.display = door::Display{};
    const std::size_t back_mark = door.received.size();
    server->start();
    // A reconnection sends one clear after the initialisation, where opening a pop-up sends two,
    // so open_popup's pattern would not fit here.
    ASSERT_TRUE(wait_for(*shell, door,
                         {{"the unit got the initialisation sequence",
                           [&] { return door.received.substr(back_mark).starts_with(init_sequence + clear_display); }},
                          door_row(door, 3, "HEJH"), screen_lacks(*shell, "kopplades bort")},
                         10s));
    EXPECT_EQ(door.speed(), 4800);
    ASSERT_NO_FATAL_FAILURE(close_popup());

    // The server goes between two pop-ups: the next one says why it has no line, and the one
    // after the server is back has it again, the door set up afresh.
    server->stop();
    shell->type("\x1b" "1");
    // The address is part of the notice whichever reason it gives; the two accepted reasons are
    // checked next.
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 1, "Tamburo klar"), screen_has(*shell, "127.0.0.1:")}, 10s));
    EXPECT_TRUE(shell->screen().find("kopplades bort") != std::string::npos ||
                shell->screen().find("kunde inte anslutas") != std::string::npos)
        << shell->screen();
    // close_popup would wait for a closing sequence that cannot reach the door while the server is
    // down.
    shell->type(key_esc);
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 2, "Ligger kvar minnesresident.")}));
    door.display = door::Display{};
    server->start();
    ASSERT_NO_FATAL_FAILURE(open_popup());
    EXPECT_EQ(door.speed(), 4800);
    door.send("\x15");
    ASSERT_TRUE(wait_for(*shell, door, {row_is(*shell, 2, "e"), door_row(door, 3, "E")}));
    ASSERT_NO_FATAL_FAILURE(close_popup());

    // The pop-ups' record, through the installing run's TAMBURO_LOG.
    std::vector<std::string> record = record_events(work.path() / "samtal.log");
    // An ASSERT, because the fixed indices below need all 13 entries: seven from the first pop-up,
    // three from the one without a line (start, loss, end) and three from the last.
    ASSERT_EQ(record.size(), 13u) << joined(record);
    // The record keeps the pop-up's reply in capitals but å as a small letter, unlike both the
    // monitor and the door display.
    EXPECT_EQ(joined({record.begin(), record.begin() + 3}), joined({"start tambres2", "svar: HEJ Då", "F1: Välkommen"}));
    EXPECT_EQ(record[3], "linjen borta: COM1 (" + server->url() + ") kopplades bort; öppnas igen när den kommer tillbaka");
    EXPECT_EQ(joined({record.begin() + 4, record.begin() + 8}),
              joined({"linjen tillbaka", "besökare: HEJH", "slut", "start tambres2"}));
    // Just the beginning is compared, since the reason after the address may be either of the two
    // accepted above.
    EXPECT_TRUE(record[8].starts_with("linjen borta: COM1 (" + server->url() + ")")) << record[8];
    EXPECT_EQ(joined({record.begin() + 9, record.end()}), joined({"slut", "start tambres2", "besökare: E", "slut"}));
}

}  // namespace
