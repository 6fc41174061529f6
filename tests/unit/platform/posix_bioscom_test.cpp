// The BIOS serial services on real ptys: the settings byte, byte by byte both ways, the status
// word, a port that cannot be opened, a line that vanishes and comes back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/event_pump.h"
#include "platform/posix_bioscom.h"
#include "tests/fakes/pty_pair.h"

namespace {

using namespace test_pty;

constexpr unsigned idle = bios_holding_empty | bios_shift_empty;

struct BiosLine : ::testing::Test {
    Pty pty;
    PosixBioscom bios;

    void SetUp() override { ::setenv("TAMBURO_COM1", pty.slave.c_str(), 1); }
    void TearDown() override { ::unsetenv("TAMBURO_COM1"); }

    // A status word that says data ready, waited for with a deadline (the pty moves the bytes).
    unsigned status_with_data(int within_ms = 2000) {
        unsigned word = 0;
        for (auto start = steady::now(); !(word & bios_data_ready) && ms_since(start) < within_ms;) {
            word = bios.service(bioscom_status, 0, 0);
            if (!(word & bios_data_ready)) ::poll(nullptr, 0, 5);
        }
        return word;
    }
};

TEST_F(BiosLine, SettingsByteGivesARawLineAtItsSpeedAndBytesTravelBothWays) {
    const unsigned opened = bios.service(bioscom_init, 0xE3, 0);
    ASSERT_EQ(opened & bios_timeout, 0u) << bios.problem(0);
    EXPECT_EQ(opened & idle, idle);
    EXPECT_STREQ(bios.problem(0), "");
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.master, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);

    // A settings byte with another speed code (bits 7-5) is taken at the next initialisation.
    bios.service(bioscom_init, 0x43, 0);
    ASSERT_EQ(::tcgetattr(pty.master, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), B300);

    for (unsigned char c : std::string("\x1bY\x20\x20\xef", 5)) {
        const unsigned sent = bios.service(bioscom_send, c, 0);
        EXPECT_EQ(sent & bios_timeout, 0u);
        EXPECT_EQ(bios.service(bioscom_status, 0, 0) & idle, idle) << "the send returns once the byte has left";
    }
    EXPECT_EQ(pty.receive(5, 1000), std::string("\x1bY\x20\x20\xef", 5));

    EXPECT_EQ(bios.service(bioscom_status, 0, 0) & bios_data_ready, 0u);
    EXPECT_EQ(bios.service(bioscom_receive, 0, 0) & bios_timeout, bios_timeout) << "nothing to take";
    // XON and XOFF are ordinary bytes on this line, as is every other value.
    pty.send(std::string("\x13\x11\xfe\x00", 4));
    std::string got;
    while (got.size() < 4) {
        const unsigned word = status_with_data();
        ASSERT_NE(word & bios_data_ready, 0u) << "after " << got.size() << " bytes";
        EXPECT_EQ(word & (bios_overrun_error | bios_parity_error | bios_framing_error), 0u) << "a pty counts no errors";
        const unsigned taken = bios.service(bioscom_receive, 0, 0);
        EXPECT_EQ(taken & 0xFF00, 0u);
        got.push_back(static_cast<char>(taken & 0xFF));
    }
    EXPECT_EQ(got, std::string("\x13\x11\xfe\x00", 4));
    EXPECT_EQ(bios.service(bioscom_status, 0, 0) & bios_data_ready, 0u);
    EXPECT_EQ(bios.service(bioscom_send, 'x', 0) & bios_timeout, 0u) << "an XOFF holds nothing";
    EXPECT_EQ(pty.receive(1, 1000), "x");
}

TEST_F(BiosLine, APortThatCannotBeUsedAnswersAtOnceWithoutAnIdleTransmitterAndSaysWhy) {
    PosixBioscom other;
    ASSERT_EQ(bios.service(bioscom_init, 0xE3, 0) & bios_timeout, 0u);
    struct Case {
        const char* device;  // nullptr: the pty, held by `bios`
        std::string notice;
    };
    const Case cases[] = {
        {"/nonexistent/door", "COM1 (/nonexistent/door) kunde inte \x94ppnas: No such file or directory"},
        {"/dev/null", "COM1 (/dev/null) \x84r ingen terminal"},
        {nullptr, "COM1 (" + pty.slave + ") \x84r upptagen av ett annat program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice);
        if (c.device) ::setenv("TAMBURO_COM1", c.device, 1);
        else ::setenv("TAMBURO_COM1", pty.slave.c_str(), 1);
        EXPECT_EQ(other.service(bioscom_init, 0xE3, 0), bios_timeout);
        EXPECT_EQ(std::string(other.problem(0)), c.notice);
        // What a send routine's 1001 status reads meet: no idle transmitter, no data, quickly.
        auto start = steady::now();
        for (int i = 0; i < 1001; ++i) ASSERT_EQ(other.service(bioscom_status, 0, 0), bios_timeout);
        EXPECT_LT(ms_since(start), 500);
        EXPECT_EQ(other.service(bioscom_send, 'x', 0) & bios_timeout, bios_timeout);
        EXPECT_EQ(other.service(bioscom_receive, 0, 0), bios_timeout);
    }
    for (int port : {-1, 4}) {
        EXPECT_EQ(other.service(bioscom_init, 0xE3, port), bios_timeout);
        EXPECT_EQ(std::string(other.problem(port)), "COM" + std::to_string(port + 1) + " finns inte (portarna \x84r 1 till 4)");
    }
    EXPECT_EQ(pty.receive(1, 50), "") << "the refused opens sent nothing";
}

// A byte that came as the pop-up closed, and that it never read, goes with the close (a serial
// device or a network server keeps none for the next opening): that opening says so.
TEST(BiosPort, BytesLeftUnreadAtACloseAreToldAtTheNextOpening) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ::setenv("TAMBURO_COM1", ("socket://127.0.0.1:" + std::to_string(ntohs(address.sin_port))).c_str(), 1);
    auto wait_for = [](PosixBioscom& bios, unsigned bit) {
        unsigned word = 0;
        for (auto start = steady::now(); !(word & bit) && ms_since(start) < 3000; ::poll(nullptr, 0, 5))
            word = bios.service(bioscom_status, 0, 0);
        return word;
    };
    {
        PosixBioscom closing;
        ASSERT_EQ(closing.service(bioscom_init, 0xE3, 0) & bios_timeout, 0u) << closing.problem(0);
        const int door = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(door, 0);
        ASSERT_EQ(::write(door, "q", 1), 1);
        ASSERT_NE(wait_for(closing, bios_data_ready) & bios_data_ready, 0u);
        EXPECT_FALSE(closing.take_dropped(0));
        ::close(door);
    }
    PosixBioscom next;
    ASSERT_EQ(next.service(bioscom_init, 0xE3, 0) & bios_timeout, 0u) << next.problem(0);
    EXPECT_TRUE(next.take_dropped(0));
    EXPECT_FALSE(next.take_dropped(0));
    ::close(listener);
    ::unsetenv("TAMBURO_COM1");
}

TEST_F(BiosLine, AWaitingByteEndsTheEventPumpsWaitAndAVanishedLineComesBack) {
    DeviceLink link(pty.slave);
    ::setenv("TAMBURO_COM1", link.path.c_str(), 1);
    ASSERT_EQ(bios.service(bioscom_init, 0xE3, 0) & bios_timeout, 0u) << bios.problem(0);

    auto start = steady::now();
    event_pump().wait_for_input(300);
    EXPECT_GE(ms_since(start), 290) << "nothing waits: the wait lasts";
    pty.send("h");
    start = steady::now();
    event_pump().wait_for_input(3000);
    EXPECT_LT(ms_since(start), 1000) << "a byte ends the wait";
    start = steady::now();
    event_pump().wait_for_input(3000);
    EXPECT_LT(ms_since(start), 100) << "and so it does while the byte is not taken";
    ASSERT_NE(status_with_data() & bios_data_ready, 0u);
    EXPECT_EQ(bios.service(bioscom_receive, 0, 0), static_cast<unsigned>('h'));

    // The line vanishes: found by the pump, without spinning, even while nobody reads status.
    pty.hang_up();
    auto polls = event_pump().polls();
    event_pump().run_for(400);
    EXPECT_LE(event_pump().polls() - polls, 6u) << "a lost line must not wake the pump over and over";
    EXPECT_NE(std::string(bios.problem(0)).find("kopplades bort"), std::string::npos) << bios.problem(0);
    EXPECT_EQ(bios.service(bioscom_status, 0, 0), bios_timeout);

    Pty back;
    link.remove();
    link.point_to(back.slave);
    ASSERT_EQ(bios.service(bioscom_init, 0xE3, 0) & bios_timeout, 0u) << bios.problem(0);
    EXPECT_STREQ(bios.problem(0), "");
    EXPECT_EQ(bios.service(bioscom_send, 'z', 0) & bios_timeout, 0u);
    EXPECT_EQ(back.receive(1, 1000), "z");

    // Gone again: that ends a wait until the notice is read. The line that comes back is opened
    // by the idle wait, which it ends, and what the door sent before it was opened is not kept.
    back.hang_up();
    start = steady::now();
    event_pump().wait_for_input(3000);
    EXPECT_LT(ms_since(start), 1000) << "the line going ends the wait";
    EXPECT_NE(std::string(bios.problem(0)).find("kopplades bort"), std::string::npos) << bios.problem(0);
    start = steady::now();
    event_pump().wait_for_input(300);
    EXPECT_GE(ms_since(start), 290) << "a notice read is no news";
    Pty third;
    link.remove();
    link.point_to(third.slave);
    third.send("old");
    polls = event_pump().polls();
    event_pump().wait_for_input(3000);
    EXPECT_STREQ(bios.problem(0), "") << "back by itself within about a second";
    EXPECT_LE(event_pump().polls() - polls, 4u);
    EXPECT_EQ(bios.service(bioscom_status, 0, 0) & (bios_timeout | bios_data_ready), 0u) << "nothing kept from before";
    EXPECT_TRUE(bios.take_dropped(0)) << "and not dropped unsaid";
    EXPECT_FALSE(bios.take_dropped(0)) << "said once";
    EXPECT_EQ(bios.service(bioscom_send, 'y', 0) & bios_timeout, 0u);
    // (A pty not yet set raw echoed "old".)
    EXPECT_TRUE(third.receive(4, 1000).ends_with("y"));
}

}  // namespace
