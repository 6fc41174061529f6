// The event pump: pauses that last, idle waits that end on input, ticks on time, and no spinning.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "event_pump.h"

namespace {

using steady = std::chrono::steady_clock;

long ms_since(steady::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
}

// The read end of a pipe as a source: bytes count as input once read.
class PipeSource : public PumpSource {
public:
    PipeSource() { EXPECT_EQ(::pipe(ends_), 0); }
    ~PipeSource() override {
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    void send(char c) { ASSERT_EQ(::write(ends_[1], &c, 1), 1); }

    int fd() const override { return ends_[0]; }
    short events() const override { return POLLIN; }
    void ready(short revents) override {
        char c;
        if ((revents & POLLIN) && ::read(ends_[0], &c, 1) == 1) ++received;
    }
    int due_in_ms() const override {
        if (tick_at == steady::time_point{}) return -1;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(tick_at - steady::now()).count();
        return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    }
    void tick() override {
        ++ticks;
        tick_at = {};
    }
    bool has_input() const override { return received > 0; }

    int received = 0;
    int ticks = 0;
    steady::time_point tick_at{};

private:
    int ends_[2] = {-1, -1};
};

struct EventPumpTest : ::testing::Test {
    EventPump pump;
    PipeSource source;
    void SetUp() override { pump.add(&source); }
    // A wait that a byte on the source ends, 20 ms in: such a look stands.
    void wait_ended_by_input() {
        std::thread writer([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            source.send('a');
        });
        pump.wait_for_input(5000);
        writer.join();
        ASSERT_EQ(source.received, 1);
    }
};

TEST_F(EventPumpTest, RunForLastsItsTimeWithoutSpinningAndServicesOnTheWay) {
    source.send('a');  // input waiting must not cut a pause short
    auto start = steady::now();
    auto polls = pump.polls();
    pump.run_for(60);
    long took = ms_since(start);
    EXPECT_GE(took, 60);
    EXPECT_LT(took, 600);
    EXPECT_EQ(source.received, 1);
    EXPECT_LE(pump.polls() - polls, 5u) << "a pause should sleep in poll(), not loop";
}

TEST_F(EventPumpTest, WaitForInputTimesOutQuietlyAndEndsAsSoonAsInputArrives) {
    auto start = steady::now();
    auto polls = pump.polls();
    pump.wait_for_input(20);
    long took = ms_since(start);
    EXPECT_GE(took, 20);
    EXPECT_LT(took, 300);
    EXPECT_LE(pump.polls() - polls, 3u);

    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        source.send('b');
    });
    start = steady::now();
    pump.wait_for_input(5000);
    took = ms_since(start);
    writer.join();
    EXPECT_EQ(source.received, 1);
    EXPECT_LT(took, 2000);

    // Input already waiting: no wait at all.
    start = steady::now();
    pump.wait_for_input(5000);
    EXPECT_LT(ms_since(start), 50);
}

TEST_F(EventPumpTest, DueTicksRunOnTimeInsideAPause) {
    source.tick_at = steady::now() + std::chrono::milliseconds(30);
    auto polls = pump.polls();
    pump.run_for(15);
    EXPECT_EQ(source.ticks, 0);
    pump.run_for(100);
    EXPECT_EQ(source.ticks, 1);
    EXPECT_LE(pump.polls() - polls, 8u);
}

// The byte that ended a wait is answered without a second look first; the look after the
// moment sees what came meanwhile.
TEST_F(EventPumpTest, AWaitThatInputEndsStandsForTheNextMomentsLook) {
    ASSERT_NO_FATAL_FAILURE(wait_ended_by_input());
    source.send('b');
    auto polls = pump.polls();
    pump.service();
    EXPECT_EQ(pump.polls(), polls);
    EXPECT_EQ(source.received, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pump.service();
    EXPECT_EQ(source.received, 2);

    // A wait that timed out does not stand: its ticks may have changed what there is to watch.
    pump.run_for(5);
    source.send('c');
    pump.service();
    EXPECT_EQ(source.received, 3);
}

// A look stands only for the sources it watched: not for one added since (a line reopened, a
// console made).
TEST_F(EventPumpTest, ALookDoesNotStandForASourceAddedAfterIt) {
    ASSERT_NO_FATAL_FAILURE(wait_ended_by_input());
    PipeSource added;
    added.send('x');
    pump.add(&added);
    pump.service();
    EXPECT_EQ(added.received, 1);
    pump.remove(&added);
}

TEST_F(EventPumpTest, RemovedAndClosedSourcesAreLeftAlone) {
    PipeSource second;
    pump.add(&second);
    pump.remove(&source);
    source.send('x');
    second.send('y');
    pump.service();
    EXPECT_EQ(source.received, 0);
    EXPECT_EQ(second.received, 1);
    EXPECT_FALSE(pump.contains(&source));

    // Adding the same source twice does not service it twice.
    pump.add(&second);
    pump.add(&second);
    second.send('z');
    second.send('z');
    pump.service();
    EXPECT_EQ(second.received, 2);
}

}  // namespace
