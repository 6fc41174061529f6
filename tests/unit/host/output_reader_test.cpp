// The output reader between the program's pty and the terminal: an echo reaches a lent terminal
// without the loop, and terminal and model both get every byte once and in order, however the
// loop lends the terminal and however little room the terminal has.
#include "host/output_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The program's pty (raw: bytes pass unchanged) and a terminal that is a pipe of one page, so
// that it is full as soon as the test stops reading it.
class OutputReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        int p[2];
        ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
        screen = p[0];
        terminal = p[1];
        ::fcntl(terminal, F_SETPIPE_SZ, 4096);
        reader = std::make_unique<OutputReader>(master);
        std::string why;
        ASSERT_TRUE(reader->start(&why)) << why;
        reader->allow(true);
    }
    void TearDown() override {
        if (writer.joinable()) writer.join();
        reader.reset();
        for (int fd : {master, slave, screen, terminal}) ::close(fd);
    }
    // The program writes `bytes` in a thread of its own (a pty passes a few KiB at a time).
    void program_writes(std::string bytes) {
        if (writer.joinable()) writer.join();
        writer = std::thread([this, bytes = std::move(bytes)] {
            for (std::size_t done = 0; done < bytes.size();) {
                ssize_t n = ::write(slave, bytes.data() + done, bytes.size() - done);
                if (n > 0) done += static_cast<std::size_t>(n);
                else if (errno != EINTR && errno != EAGAIN) return;
            }
        });
    }
    // What the terminal shows, read until it holds `size` bytes or 10 s have passed.
    bool read_screen_until(std::size_t size) {
        auto deadline = Clock::now() + 10s;
        char buf[4096];
        while (shown.size() < size && Clock::now() < deadline) {
            pollfd p{screen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(screen, buf, sizeof buf);
            if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
        }
        return shown.size() >= size;
    }
    bool told(std::chrono::milliseconds within) {
        pollfd p{reader->ready_fd(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
    }

    int master = -1, slave = -1, screen = -1, terminal = -1;
    std::unique_ptr<OutputReader> reader;
    std::thread writer;
    std::string shown;
};

std::string stream(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string s;
    while (s.size() < size) s += "line " + std::to_string(random() % 100000) + (random() % 4 ? " " : "\n");
    s.resize(size);
    return s;
}

TEST_F(OutputReaderTest, AnEchoGoesToALentTerminalWithoutTheLoopAndNothingOnceItIsTakenBack) {
    reader->lend_terminal(terminal);
    program_writes("a");
    ASSERT_TRUE(read_screen_until(1));
    EXPECT_EQ(shown, "a");
    EXPECT_FALSE(told(50ms)) << "the loop was woken for an echo";
    reader->lend_terminal(-1);
    program_writes("b");
    ASSERT_TRUE(told(10000ms));
    std::string got;
    std::size_t went = 0;
    reader->take(got, went);
    EXPECT_EQ(got, "ab");
    EXPECT_EQ(went, 1u);
    char buf[16];
    EXPECT_LT(::read(screen, buf, sizeof buf), 0) << "the terminal was written after it was taken back";
}

// The loop's own part, as the session plays it: it lends the terminal while it waits with
// nothing of its own for it, writes what the terminal did not get itself, and now and then a mark
// of its own; the program writes in pieces of every size, and the terminal is read a little at a
// time.
TEST_F(OutputReaderTest, TerminalAndModelGetEveryByteOnceInOrderWhateverTheLendingAndTheRoom) {
    const std::string mark = "\x01mark\x02";
    std::string all = stream(512 * 1024, 4);
    std::mt19937 random(5);
    writer = std::thread([this, all] {
        std::mt19937 sizes(6);
        for (std::size_t done = 0; done < all.size();) {
            // Echoes and prompts between bursts: reads of every size, some while the loop still
            // owes the terminal a burst.
            std::size_t piece = std::min<std::size_t>(1 + sizes() % (sizes() % 2 ? 300 : 6000), all.size() - done);
            if (sizes() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(sizes() % 300));
            ssize_t n = ::write(slave, all.data() + done, piece);
            if (n > 0) done += static_cast<std::size_t>(n);
            else if (errno != EINTR && errno != EAGAIN) return;
        }
    });
    std::string model, own;  // own: what the loop has for the terminal
    std::size_t own_done = 0;
    std::string on_screen;
    int marks = 0;
    char buf[1024];
    auto deadline = Clock::now() + 30s;
    while ((model.size() < all.size() || own_done < own.size() || on_screen.size() < all.size() + marks * mark.size()) &&
           Clock::now() < deadline) {
        // A key typed now and then: the reader watches for its echo, and whatever it then
        // reads still comes once and in order.
        if (random() % 3 == 0) reader->expect_echo();
        if (own_done == own.size() && random() % 4 != 0) {
            // Lent for a while, however the reader wakes the loop meanwhile (a loop that is slow
            // to come back).
            reader->lend_terminal(terminal);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
            reader->lend_terminal(-1);
        } else {
            told(1ms);
        }
        std::string got;
        std::size_t went = 0;
        reader->take(got, went);
        model += got;
        own.append(got, went);
        if (random() % 50 == 0) {
            own += mark;
            ++marks;
        }
        if (own_done < own.size()) {
            ssize_t n = ::write(terminal, own.data() + own_done, own.size() - own_done);
            if (n > 0) own_done += static_cast<std::size_t>(n);
        }
        ssize_t n = ::read(screen, buf, 1 + random() % sizeof buf);
        if (n > 0) on_screen.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(model == all) << model.size() << " of " << all.size();
    std::string without_marks;
    int seen = 0;
    for (std::size_t at = 0; at < on_screen.size();) {
        if (on_screen.compare(at, mark.size(), mark) == 0) {
            ++seen;
            at += mark.size();
        } else {
            without_marks += on_screen[at++];
        }
    }
    EXPECT_EQ(seen, marks);
    std::size_t same = 0;
    while (same < without_marks.size() && same < all.size() && without_marks[same] == all[same]) ++same;
    EXPECT_TRUE(without_marks == all) << without_marks.size() << " of " << all.size() << ", first difference at " << same;
}

}  // namespace
