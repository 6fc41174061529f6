// The queued serial library on real ptys: both directions, XON/XOFF, exclusive open, lost lines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <filesystem>
#include <string>

#include "platform/console.h"
#include "platform/event_pump.h"
#include "platform/posix_asynch.h"
#include "platform/posix_clock.h"
#include "terminal/lcd.h"
#include "terminal/state.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/pty_pair.h"

namespace {

using namespace test_pty;

struct SerialLine : ::testing::Test {
    Pty pty;
    PosixAsynch serial;

    void SetUp() override { ::setenv("TAMBURO_COM1", pty.slave.c_str(), 1); }

    void open_port(int speed_code = 7) {
        int line = -1, modem = -1;
        ASSERT_EQ(serial.init_a1(1, speed_code, 0, 0, 3, &line, &modem), asynch_ok);
        ASSERT_EQ(serial.open_a2(1, 512, 512, 0, 0), asynch_ok) << serial.problem(1);
    }
    // Bytes as a pass of the polling loop queues them: they go to the line when it ends.
    void write_all(const std::string& bytes) {
        for (unsigned char c : bytes) ASSERT_EQ(serial.wrtch_a1(1, c), asynch_ok);
        int queued = 0;
        serial.oqsiz_a1(1, &queued);
    }
    // The queue-size poll that begins a pass of the loop; its idle wait lasts at most into the
    // next calendar second, as the loop's idle rule would ask.
    int qsize(int* waiting) {
        unsigned status = 0;
        PosixClock().wake_by(::time(nullptr) + 1);
        return serial.qsize_a1(1, waiting, &status);
    }
    // What the library hands the program, through the same calls the visitor source makes.
    std::string take_input(std::size_t count, int within_ms = 2000) {
        std::string got;
        auto start = steady::now();
        while (got.size() < count && ms_since(start) < within_ms) {
            int waiting = 0;
            unsigned status = 0;
            qsize(&waiting);
            while (waiting > 0) {
                std::uint8_t ch = 0;
                if (serial.rdch_a1(1, &ch, &waiting, &status) != asynch_ok) break;
                got.push_back(static_cast<char>(ch));
            }
        }
        return got;
    }
};

TEST_F(SerialLine, BytesTravelBothWaysOnARawLineAtTheChosenSpeed) {
    open_port(5);
    EXPECT_STREQ(serial.problem(1), "");

    // The line settings as the device holds them, read through a second descriptor.
    int look = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(look, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(look, &t), 0);
    ::close(look);
    EXPECT_EQ(::cfgetospeed(&t), B2400);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);

    const std::string out("\x1bY!!Hej\r\n\x00\xff\x13", 12);
    write_all(out);
    EXPECT_EQ(pty.receive(out.size(), 2000), out);

    const std::string in("\x01\x00\xfe" "9\r\x7f", 6);
    pty.send(in);
    EXPECT_EQ(take_input(in.size()), in);
    int waiting = -1;
    unsigned status = 0;
    std::uint8_t ch = 0;
    EXPECT_NE(serial.rdch_a1(1, &ch, &waiting, &status), asynch_ok) << "nothing is left to take";
    EXPECT_EQ(waiting, 0);
}

TEST_F(SerialLine, XoffHoldsTheOutputQueueUntilXonAndBothAreTakenOutOfTheInput) {
    open_port();
    ASSERT_EQ(serial.setop_a1(1, asynch_option_xonxoff, 1), asynch_ok);
    pty.send("\x13");
    event_pump().run_for(30);
    int waiting = -1;
    EXPECT_EQ(qsize(&waiting), asynch_ok);
    EXPECT_EQ(waiting, 0) << "XOFF is not input";

    std::string block;
    for (int i = 0; i < PosixAsynch::queue_capacity; ++i) block.push_back(static_cast<char>('A' + i % 26));
    write_all(block);
    EXPECT_EQ(serial.wrtch_a1(1, '!'), asynch_queue_full);
    int queued = -1;
    EXPECT_EQ(serial.oqsiz_a1(1, &queued), asynch_ok);
    EXPECT_EQ(queued, 512);
    event_pump().run_for(30);
    EXPECT_EQ(pty.receive(1, 50), "") << "held output must stay in the queue";

    pty.send("\x11k");
    EXPECT_EQ(take_input(1), "k");
    EXPECT_EQ(pty.receive(block.size(), 2000), block);
    EXPECT_EQ(serial.oqsiz_a1(1, &queued), asynch_ok);
    EXPECT_EQ(queued, 0);
    write_all("!");
    EXPECT_EQ(pty.receive(1, 1000), "!");
}

TEST_F(SerialLine, WithFlowControlOffXonAndXoffAreOrdinaryBytes) {
    open_port();
    pty.send("\x13" "a\x11");
    EXPECT_EQ(take_input(3), "\x13" "a\x11");
    write_all("z");
    EXPECT_EQ(pty.receive(1, 1000), "z");

    // Switching it off while held lets the queue go.
    ASSERT_EQ(serial.setop_a1(1, asynch_option_xonxoff, 1), asynch_ok);
    pty.send("\x13");
    event_pump().run_for(50);
    write_all("held");
    EXPECT_EQ(pty.receive(4, 50), "");
    ASSERT_EQ(serial.setop_a1(1, asynch_option_xonxoff, 0), asynch_ok);
    EXPECT_EQ(pty.receive(4, 1000), "held");
}

TEST_F(SerialLine, ASecondProgramOnThePortIsRefusedAndToldWhy) {
    open_port();
    PosixAsynch other;
    EXPECT_EQ(other.open_a2(1, 512, 512, 0, 0), asynch_cannot_open);
    EXPECT_EQ(std::string(other.problem(1)), "COM1 (" + pty.slave + ") \x84r upptagen av ett annat program");
    EXPECT_EQ(other.wrtch_a1(1, 'x'), asynch_not_open);

    ASSERT_EQ(serial.close_a2(1), asynch_ok);
    EXPECT_EQ(other.open_a2(1, 512, 512, 0, 0), asynch_ok) << "the lock goes with the close";
    EXPECT_STREQ(other.problem(1), "");
}

TEST_F(SerialLine, ADeviceThatCannotBeUsedGivesANoticeAndNotOpen) {
    struct Case {
        const char* device;
        std::string notice;
        int close_answer;  // ok: the port was being tried again until the close
    };
    const Case cases[] = {
        {"/nonexistent/door", "COM1 (/nonexistent/door) kunde inte \x94ppnas: No such file or directory", asynch_ok},
        {"/dev/null", "COM1 (/dev/null) \x84r ingen terminal", asynch_not_open},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        ::setenv("TAMBURO_COM1", c.device, 1);
        EXPECT_EQ(serial.open_a2(1, 512, 512, 0, 0), asynch_cannot_open);
        EXPECT_EQ(std::string(serial.problem(1)), c.notice);
        EXPECT_EQ(serial.wrtch_a1(1, 'x'), asynch_not_open);
        int waiting = -1;
        auto polls = event_pump().polls();
        EXPECT_EQ(qsize(&waiting), asynch_not_open);
        EXPECT_EQ(waiting, 0);
        EXPECT_LE(event_pump().polls() - polls, 4u) << "a loop on a port that never opened must still idle";
        EXPECT_EQ(std::string(serial.problem(1)), c.notice);
        EXPECT_EQ(serial.close_a2(1), c.close_answer);
    }
}

// The notice for a device the user may not open says which group may, and how to join it; a
// device only its owner may open says that. Run as "nobody" in a child, which needs root.
TEST_F(SerialLine, APortRefusedForLackOfPermissionSaysWhoMayOpenIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to open the device as another user";
    const group* dialout = ::getgrnam("dialout");
    if (!dialout) GTEST_SKIP() << "no group dialout";
    const gid_t gid = dialout->gr_gid;
    auto notice_as_nobody = [&](mode_t mode) {
        EXPECT_EQ(::chown(pty.slave.c_str(), 0, gid), 0);
        EXPECT_EQ(::chmod(pty.slave.c_str(), mode), 0);
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            PosixAsynch other;
            const int status = other.open_a2(1, 512, 512, 0, 0);
            const char* text = other.problem(1);
            if (::write(out[1], text, std::strlen(text)) < 0) ::_exit(4);
            ::_exit(status == asynch_cannot_open ? 0 : 5);
        }
        ::close(out[1]);
        std::string notice;
        char buffer[512];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) notice.append(buffer, n);
        ::close(out[0]);
        int status = -1;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return notice;
    };
    const std::string refused = "COM1 (" + pty.slave + ") kunde inte \x94ppnas: Permission denied. ";
    EXPECT_EQ(notice_as_nobody(0660),
              refused + "Gruppen dialout f\x86r \x94ppna den: sudo usermod -aG dialout nobody, logga sedan in p\x86 nytt");
    EXPECT_EQ(notice_as_nobody(0600), refused + "Bara root f\x86r \x94ppna den (l\x84ge 600)");
}

TEST_F(SerialLine, PortNumbersOutsideOneToFourAreRefused) {
    int line, modem, waiting;
    unsigned status;
    std::uint8_t ch;
    for (int port : {0, 5, -1}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(serial.init_a1(port, 7, 0, 0, 3, &line, &modem), asynch_bad_port);
        EXPECT_EQ(serial.open_a2(port, 512, 512, 0, 0), asynch_bad_port);
        EXPECT_EQ(serial.setop_a1(port, 5, 1), asynch_bad_port);
        EXPECT_EQ(serial.wrtch_a1(port, 'x'), asynch_bad_port);
        EXPECT_EQ(serial.oqsiz_a1(port, &waiting), asynch_bad_port);
        EXPECT_EQ(serial.oflsh_a1(port), asynch_bad_port);
        EXPECT_EQ(serial.close_a2(port), asynch_bad_port);
        EXPECT_EQ(serial.qsize_a1(port, &waiting, &status), asynch_bad_port);
        EXPECT_EQ(serial.rdch_a1(port, &ch, &waiting, &status), asynch_bad_port);
        EXPECT_STRNE(serial.problem(port), "");
    }
    EXPECT_EQ(serial.init_a1(1, 8, 0, 0, 3, &line, &modem), asynch_bad_argument);
    EXPECT_EQ(serial.open_a2(1, 513, 512, 0, 0), asynch_bad_argument);
}

TEST_F(SerialLine, AHungUpLineIsClosedWithoutSpinningAndReopenedWhenItReturns) {
    // The device name is a link, so the test can bring "the same device" back on a new pty.
    DeviceLink link(pty.slave);
    ::setenv("TAMBURO_COM1", link.path.c_str(), 1);
    open_port();
    ASSERT_EQ(serial.setop_a1(1, asynch_option_xonxoff, 1), asynch_ok);
    write_all("x");
    EXPECT_EQ(pty.receive(1, 1000), "x");

    // Found by the pump alone, with nothing being written. The name leads nowhere meanwhile:
    // the pty's number may go to another test's line at once.
    link.remove();
    pty.hang_up();
    auto polls = event_pump().polls();
    event_pump().run_for(500);
    EXPECT_LE(event_pump().polls() - polls, 6u) << "a lost line must not wake the pump over and over";
    EXPECT_NE(std::string(serial.problem(1)).find("kopplades bort"), std::string::npos) << serial.problem(1);
    EXPECT_EQ(serial.wrtch_a1(1, 'y'), asynch_not_open);

    Pty back;
    link.point_to(back.slave);
    // Tried again only between two passes of the loop, never inside a pause.
    event_pump().run_for(1300);
    EXPECT_EQ(serial.wrtch_a1(1, 'z'), asynch_not_open);
    auto start = steady::now();
    int waiting = 0;
    while (qsize(&waiting) != asynch_ok && ms_since(start) < 3000) {
    }
    write_all("z");
    EXPECT_EQ(back.receive(1, 1000), "z");
    EXPECT_STREQ(serial.problem(1), "");
    back.send("\x13");  // the option outlived the loss
    event_pump().run_for(50);
    write_all("w");
    EXPECT_EQ(back.receive(1, 50), "");
    EXPECT_EQ(serial.close_a2(1), asynch_ok);
}

// What the door sent before its line went away is data like any other: the program still reads it.
TEST_F(SerialLine, BytesReceivedBeforeTheLineWentAwayStillReachTheProgram) {
    open_port();
    pty.send("abc");
    int waiting = 0;
    auto start = steady::now();
    while ((qsize(&waiting), waiting < 3) && ms_since(start) < 2000) {
    }
    ASSERT_EQ(waiting, 3);
    std::uint8_t ch = 0;
    unsigned status = 0;
    ASSERT_EQ(serial.rdch_a1(1, &ch, &waiting, &status), asynch_ok);
    EXPECT_EQ(ch, 'a');

    pty.hang_up();
    event_pump().run_for(50);  // the pump alone finds the hang-up, as a key test would
    ASSERT_NE(std::string(serial.problem(1)).find("kopplades bort"), std::string::npos) << serial.problem(1);
    EXPECT_EQ(take_input(2, 500), "bc");
    EXPECT_EQ(serial.rdch_a1(1, &ch, &waiting, &status), asynch_not_open);
    EXPECT_EQ(serial.wrtch_a1(1, 'y'), asynch_not_open);
}

TEST_F(SerialLine, CloseNeverHangsAndDiscardsOnlyWhatIsStillQueued) {
    open_port();
    write_all("sent");
    ASSERT_EQ(serial.setop_a1(1, asynch_option_xonxoff, 1), asynch_ok);
    pty.send("\x13");
    event_pump().run_for(50);
    write_all(std::string(100, 'q'));
    auto start = steady::now();
    EXPECT_EQ(serial.close_a2(1), asynch_ok);
    EXPECT_LT(ms_since(start), 1000);
    EXPECT_EQ(serial.close_a2(1), asynch_not_open);
    EXPECT_EQ(pty.receive(200, 200), "sent");

    open_port();
    write_all("n");
    EXPECT_EQ(pty.receive(1, 1000), "n");
}

// A key waiting on the keyboard, as the console's source would report it.
struct WaitingKey : PumpSource {
    int fd() const override { return -1; }
    short events() const override { return 0; }
    void ready(short) override {}
    bool has_input() const override { return true; }
};

TEST_F(SerialLine, TheIdleWaitLastsUntilSomethingCanHappen) {
    open_port();
    PosixClock().wake_by(0);
    ASSERT_EQ(ms_until_wake_time(), 0) << "a second already shown is spent at once";
    ASSERT_EQ(ms_until_wake_time(), -1);
    int waiting = -1;
    unsigned status = 0;
    // Nothing due at all: the wait ends only for a byte, however long that takes.
    std::thread door([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        pty.send("b");
    });
    auto polls = event_pump().polls();
    auto start = steady::now();
    EXPECT_EQ(serial.qsize_a1(1, &waiting, &status), asynch_ok);
    door.join();
    EXPECT_GE(ms_since(start), 1400);
    EXPECT_LE(event_pump().polls() - polls, 2u) << "the wait must not wake while nothing happens";
    EXPECT_EQ(waiting, 1);
    std::uint8_t ch;
    ASSERT_EQ(serial.rdch_a1(1, &ch, &waiting, &status), asynch_ok);

    // The loop's idle deadline ends it once the calendar clock shows that second, in one sleep.
    const std::time_t second = ::time(nullptr) + 2;
    PosixClock().wake_by(second);
    polls = event_pump().polls();
    EXPECT_EQ(serial.qsize_a1(1, &waiting, &status), asynch_ok);
    EXPECT_GE(::time(nullptr), second);
    EXPECT_LE(event_pump().polls() - polls, 2u);

    // A key waiting (as the console's source reports it) ends it at once.
    WaitingKey key;
    event_pump().add(&key);
    start = steady::now();
    serial.qsize_a1(1, &waiting, &status);
    EXPECT_LT(ms_since(start), 15);
    event_pump().remove(&key);

    // So does the line going away.
    std::thread hang_up([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.hang_up();
    });
    start = steady::now();
    EXPECT_EQ(serial.qsize_a1(1, &waiting, &status), asynch_not_open);
    hang_up.join();
    EXPECT_LT(ms_since(start), 900) << "the loss must end the wait before the next reopen attempt";
    EXPECT_NE(std::string(serial.problem(1)).find("kopplades bort"), std::string::npos);
}

// The door unit's XON must be seen while the program, busy sending, leaves its keypad bytes
// unread: behind a full input queue as much as before it.
TEST_F(SerialLine, XonBehindAFullInputQueueReleasesTheOutputAndNoByteIsLost) {
    open_port();
    ASSERT_EQ(serial.setop_a1(1, asynch_option_xonxoff, 1), asynch_ok);
    pty.send("\x13");
    event_pump().run_for(30);
    write_all("held back");
    EXPECT_EQ(pty.receive(1, 50), "");

    std::string keys;
    for (int i = 0; i < 700; ++i) keys.push_back(static_cast<char>(0x20 + i % 90));
    pty.send(keys.substr(0, 600));
    pty.send("\x11");
    pty.send(keys.substr(600));
    // Nothing of the input is taken meanwhile: only the pump runs, as during a send's retries.
    event_pump().run_for(200);
    EXPECT_EQ(pty.receive(9, 2000), "held back") << "the XON behind 600 unread bytes was not seen";
    int waiting = 0;
    unsigned status = 0;
    serial.oqsiz_a1(1, &waiting);
    EXPECT_EQ(waiting, 0);
    serial.qsize_a1(1, &waiting, &status);
    EXPECT_EQ(waiting, 512) << "the queue's count stays that of a 512-byte queue";
    EXPECT_EQ(take_input(keys.size()), keys);
}

// Bytes a pass queues reach the line together, when the pass ends, not byte by byte.
TEST_F(SerialLine, APassQueuesItsBytesAndTheyGoWhenItEnds) {
    open_port();
    for (unsigned char c : std::string("\x1bY  a")) ASSERT_EQ(serial.wrtch_a1(1, c), asynch_ok);
    event_pump().service();  // the keyboard looked at between two bytes
    EXPECT_EQ(pty.receive(1, 30), "") << "written before the pass ended";
    int waiting = 0;
    std::thread door([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pty.send("k");
    });
    qsize(&waiting);  // the next pass begins
    door.join();
    EXPECT_EQ(pty.receive(5, 1000), "\x1bY  a");

    // A pause sends what was queued before it.
    for (unsigned char c : std::string("ab")) ASSERT_EQ(serial.wrtch_a1(1, c), asynch_ok);
    event_pump().run_for(10);
    EXPECT_EQ(pty.receive(2, 1000), "ab");
}

}  // namespace

namespace {

// The clock's pauses look at the line once they are over, from outside the library: the bytes
// queued before a pause must be there, all of them and nothing after them.
struct LineWatchingClock : PosixClock {
    Pty* door = nullptr;
    std::vector<std::size_t> expected;  // bytes that must have reached the line by each pause
    std::vector<std::string> before_pause;
    std::vector<long> lasted_ms;
    void delay(unsigned milliseconds) override {
        auto start = steady::now();
        PosixClock::delay(milliseconds);
        lasted_ms.push_back(ms_since(start));
        const std::size_t n = before_pause.size() < expected.size() ? expected[before_pause.size()] : 0;
        std::string got = door->receive(n, 2000);
        got += door->receive(1, 20);  // anything beyond would be a byte sent after the pause
        before_pause.push_back(got);
    }
};

TEST_F(SerialLine, EachPauseOfTheInitialisationFollowsItsBytesOnTheLine) {
    open_port();
    FakeConsole console;
    LineWatchingClock clock;
    clock.door = &pty;
    clock.expected = {33, 4, 4, 4, 4};
    install_console(&console);
    install_clock(&clock);
    install_asynch(&serial);
    term = TerminalState{};
    init_lcd();
    const std::string init = init_sequence;
    const std::vector<std::string> chunks = {init.substr(0, 33), init.substr(33, 4), init.substr(37, 4),
                                             init.substr(41, 4), init.substr(45, 4)};
    EXPECT_EQ(clock.before_pause, chunks);
    const std::vector<long> asked = {10, 100, 100, 100, 100};
    ASSERT_EQ(clock.lasted_ms.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_GE(clock.lasted_ms[i], asked[i]) << i;
    int waiting = 0;
    serial.oqsiz_a1(1, &waiting);  // the pass ends
    EXPECT_EQ(pty.receive(5, 2000), init.substr(49));
    install_console(nullptr);
    install_clock(nullptr);
    install_asynch(nullptr);
}

}  // namespace
