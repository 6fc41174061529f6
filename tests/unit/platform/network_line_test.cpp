// The queued serial library on a network line, against servers that misbehave: silent, asking
// for options we do not know, a subnegotiation without end, a close in the middle of one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/event_pump.h"
#include "platform/posix_asynch.h"
#include "platform/posix_clock.h"
#include "platform/telnet_reader.h"

namespace {

using steady = std::chrono::steady_clock;
using namespace telnet;

// Bytes are given as ints so that telnet codes, characters and values above 127 fit in one list,
// and they are appended one at a time so that a zero byte is kept instead of ending the string.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// A server on the loopback that the test plays by hand.
class Server {
public:
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back; two
    // servers can then stand side by side in one test. Once listen has run, the kernel completes
    // connections by itself, which lets a client connect before this same thread calls accept().
    Server() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~Server() {
        drop();
        ::close(listener_);
    }
    std::string url(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_); }
    // The next connection, within `ms`; false when none came.
    bool accept(int ms = 3000) {
        // The poll bounds the wait, since accept4 alone would block for as long as nobody
        // connects. The old connection is dropped only when a new one is waiting, so a timeout
        // leaves it as it was.
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        drop();
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }
    void send(const std::string& s) { ASSERT_EQ(::write(client_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // What came within `ms`.
    std::string receive(int ms = 200) {
        std::string got;
        // Runs for the whole time even after bytes have come, so an empty result means the line
        // stayed quiet throughout and a late extra byte is caught. Only a close or a read error
        // ends it early.
        for (auto end = steady::now() + std::chrono::milliseconds(ms); steady::now() < end;) {
            pollfd p{client_, POLLIN, 10};
            if (::poll(&p, 1, 10) != 1) continue;
            char buf[4096];
            ssize_t n = ::read(client_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Resetting to -1 makes a second call harmless: accept() and the destructor both call this,
    // also after a test has dropped the connection itself.
    void drop() {
        if (client_ >= 0) ::close(client_);
        client_ = -1;
    }

private:
    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
};

struct NetworkLine : ::testing::Test {
    Server server;
    PosixAsynch serial;

    void open_port(const char* scheme) {
        ::setenv("TAMBURO_COM1", server.url(scheme).c_str(), 1);
        ASSERT_EQ(serial.init_a1(1, 5, 0, 0, 3, nullptr, nullptr), asynch_ok);  // 2400 bit/s
        ASSERT_EQ(serial.open_a2(1, 512, 512, 0, 0), asynch_ok) << serial.problem(1);
        ASSERT_TRUE(server.accept());
    }
    int qsize(int* waiting) {
        unsigned status = 0;
        // The wake time bounds the idle wait inside qsize_a1 to the next calendar second; on a
        // silent line the wait could otherwise outlast the caller's deadline.
        PosixClock().wake_by(::time(nullptr) + 1);
        return serial.qsize_a1(1, waiting, &status);
    }
    // The polling loop's passes until the port answers `wanted`, at most `ms`; what it read.
    std::string passes_until(int wanted, int ms = 4000) {
        std::string got;
        // The deadline is looked at only between passes, so the last pass may run past it by its
        // own idle wait. Callers that want all the bytes of a period pass -1 as `wanted` and use
        // the full time.
        for (auto end = steady::now() + std::chrono::milliseconds(ms); steady::now() < end;) {
            int waiting = 0;
            const int r = qsize(&waiting);
            // The queue is emptied before the answer is compared, so bytes that came with the
            // final status are returned too.
            while (waiting > 0) {
                std::uint8_t ch;
                unsigned status;
                if (serial.rdch_a1(1, &ch, &waiting, &status) != asynch_ok) break;
                got.push_back(static_cast<char>(ch));
            }
            if (r == wanted) break;
        }
        return got;
    }
    void write_all(const std::string& s) {
        for (unsigned char c : s) ASSERT_EQ(serial.wrtch_a1(1, c), asynch_ok);
        int queued = 0;
        // Asking for the output queue's size ends the pass and sends the queued bytes; the count
        // itself is not used.
        serial.oqsiz_a1(1, &queued);
    }
};

TEST_F(NetworkLine, TheFarPortIsSetAndLineBytesPassUnchangedBothWays) {
    open_port("rfc2217");
    // The far port is set at once, before any line byte.
    std::string hello = server.receive();
    EXPECT_TRUE(hello.starts_with(bytes({iac, will, com_port}))) << hello;
    // The speed travels as four bytes, highest first: 0x0960 is 9 * 256 + 96 = 2400, the speed
    // chosen in open_port.
    EXPECT_NE(hello.find(bytes({iac, sb, com_port, set_baudrate, 0, 0, 0x09, 0x60, iac, se})), std::string::npos);
    server.send(bytes({iac, do_, com_port}));
    passes_until(-1, 200);
    EXPECT_EQ(server.receive(), "") << "nothing sent again";
    // 0xFF is also the telnet escape, so as data it goes out doubled, and a doubled one coming in
    // must be read as a single byte. 0x13 is XOFF and must pass as plain data.
    write_all(bytes({'a', 0xFF, 0x13}));
    EXPECT_EQ(server.receive(), bytes({'a', iac, iac, 0x13}));
    server.send(bytes({'b', iac, iac, 0}));
    EXPECT_EQ(passes_until(-1, 300), bytes({'b', 0xFF, 0}));
    EXPECT_EQ(serial.close_a2(1), asynch_ok);

    // A raw line doubles nothing.
    Server raw;
    ::setenv("TAMBURO_COM1", raw.url("socket").c_str(), 1);
    ASSERT_EQ(serial.open_a2(1, 512, 512, 0, 0), asynch_ok);
    ASSERT_TRUE(raw.accept());
    write_all(bytes({'a', 0xFF}));
    EXPECT_EQ(raw.receive(), bytes({'a', 0xFF}));
    // The same three bytes that would be a telnet request on the other scheme must arrive here as
    // data.
    raw.send(bytes({iac, do_, 24}));
    EXPECT_EQ(passes_until(-1, 300), bytes({iac, do_, 24}));
}

TEST_F(NetworkLine, ASilentServerCostsNothingWhileTheLineWaits) {
    open_port("rfc2217");
    // Only the difference counts, as the pump is shared. A loop waking every 10 ms would poll some
    // 70 times in these 700 ms.
    const auto polls = event_pump().polls();
    event_pump().wait_for_input(700);
    EXPECT_LE(event_pump().polls() - polls, 4u) << "nothing arrives: the pump sleeps";
    int waiting = -1;
    EXPECT_EQ(qsize(&waiting), asynch_ok);
    EXPECT_EQ(waiting, 0);
    EXPECT_STREQ(serial.problem(1), "");
}

TEST_F(NetworkLine, OptionsWeDoNotKnowAreRefusedAndTheLineGoesOn) {
    open_port("rfc2217");
    // Takes away the opening negotiation, so that `answers` holds only replies to what is sent
    // next.
    server.receive();
    // A request, an offer, a whole subnegotiation and a bare command surround the text; only "ok"
    // may reach the program. The request is answered with wont and the offer with dont, each
    // naming the same option.
    server.send(bytes({iac, do_, 24, iac, will, 1, iac, sb, 99, 1, 2, iac, se, 'o', 'k', iac, 241}));
    EXPECT_EQ(passes_until(-1, 300), "ok");
    const std::string answers = server.receive();
    EXPECT_NE(answers.find(bytes({iac, wont, 24})), std::string::npos);
    EXPECT_NE(answers.find(bytes({iac, dont_, 1})), std::string::npos);
    EXPECT_STREQ(serial.problem(1), "");
}

// A broken server is a lost line: told, and connected again about once a second.
TEST_F(NetworkLine, AServerThatBreaksTheProtocolOrClosesInTheMiddleIsALostLineTriedAgain) {
    struct Case {
        const char* what;
        std::string sent;
        bool close;
    };
    // In the first case the server keeps the connection open, so the client itself has to give up
    // on the endless subnegotiation; in the other two the close comes while the reader is halfway
    // through a sequence.
    const Case cases[] = {
        {"a subnegotiation without end", bytes({iac, sb, com_port}) + std::string(4000, 'x'), false},
        {"a close in the middle of a subnegotiation", bytes({iac, sb, com_port, 101, 0, 0}), true},
        {"a close in the middle of a command", bytes({'z', iac}), true},
    };
    // Opened once for all the cases: each one must end with a working line, because the next
    // starts on the connection it left.
    open_port("rfc2217");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.receive(50);
        server.send(c.sent);
        if (c.close) server.drop();
        passes_until(asynch_not_open, 3000);
        EXPECT_NE(std::string(serial.problem(1)).find("kopplades bort"), std::string::npos) << serial.problem(1);
        // The kernel takes the new connection into the listener's backlog; the test accepts it after.
        passes_until(asynch_ok, 3000);
        EXPECT_STREQ(serial.problem(1), "");
        ASSERT_TRUE(server.accept(500)) << "tried again";
        write_all("y");
        // Searched for, not compared whole, because the new connection opens with its own
        // negotiation ahead of the data.
        EXPECT_NE(server.receive().find('y'), std::string::npos);
    }
}

}  // namespace
