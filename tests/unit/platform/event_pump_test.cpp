// The event pump: pauses that last, idle waits that end on input, ticks on time, and no spinning.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "platform/event_pump.h"

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Time that passes only when the pump waits: a poll that finds nothing ready runs the clock on
// to its timeout, or to the next thing the test made happen before then (a byte arriving, say).
class FakePumpClock : public PumpClock {
public:
    steady::time_point now() override {
        ++reads_since_poll;
        return now_;
    }
    int poll(pollfd* fds, nfds_t count, int timeout_ms) override {
        reads_since_poll = 0;
        int ready = ::poll(fds, count, 0);
        if (ready != 0 || timeout_ms == 0) return ready;
        const auto until = timeout_ms < 0 ? steady::time_point::max() : now_ + std::chrono::milliseconds(timeout_ms);
        auto next = std::min_element(events_.begin(), events_.end(),
                                     [](const Event& a, const Event& b) { return a.at < b.at; });
        if (next != events_.end() && next->at <= until) {
            now_ = std::max(now_, next->at);
            auto happen = next->happen;
            events_.erase(next);
            happen();
            return ::poll(fds, count, 0);
        }
        if (timeout_ms < 0) {
            ADD_FAILURE() << "a wait with no end and nothing to end it";
            return 0;
        }
        now_ = until;
        return 0;
    }
    void after(steady::duration in, std::function<void()> happen) { events_.push_back({now_ + in, std::move(happen)}); }
    void advance(steady::duration by) { now_ += by; }
    // How often the time was read since poll() last returned.
    int reads_since_poll = 0;
    long ms_since(steady::time_point start) const {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start).count());
    }

private:
    struct Event {
        steady::time_point at;
        std::function<void()> happen;
    };
    steady::time_point now_{std::chrono::hours(1)};
    std::vector<Event> events_;
};

// The read end of a pipe as a source: bytes count as input once read.
class PipeSource : public PumpSource {
public:
    explicit PipeSource(PumpClock& clock) : clock_(clock) { EXPECT_EQ(::pipe(ends_), 0); }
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
        if (on_ready) on_ready();
    }
    int due_in_ms() const override {
        if (tick_at == steady::time_point{}) return -1;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(tick_at - clock_.now()).count();
        return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    }
    void tick() override {
        ++ticks;
        ticked_at = clock_.now();
        tick_at = {};
    }
    bool has_input() const override { return received > 0; }

    int received = 0;
    int ticks = 0;
    std::function<void()> on_ready;
    steady::time_point tick_at{};
    steady::time_point ticked_at{};

private:
    PumpClock& clock_;
    int ends_[2] = {-1, -1};
};

struct EventPumpTest : ::testing::Test {
    FakePumpClock clock;
    EventPump pump{clock};
    PipeSource source{clock};
    void SetUp() override { pump.add(&source); }
    // A wait that a byte on the source ends, 20 ms in: such a look stands.
    void wait_ended_by_input() {
        clock.after(20ms, [this] { source.send('a'); });
        auto start = clock.now();
        pump.wait_for_input(5000);
        ASSERT_EQ(source.received, 1);
        ASSERT_EQ(clock.ms_since(start), 20);
    }
};

TEST_F(EventPumpTest, RunForLastsItsTimeWithoutSpinningAndServicesOnTheWay) {
    source.send('a');  // input waiting must not cut a pause short
    auto start = clock.now();
    auto polls = pump.polls();
    pump.run_for(60);
    EXPECT_EQ(clock.ms_since(start), 60);
    EXPECT_EQ(source.received, 1);
    EXPECT_LE(pump.polls() - polls, 3u) << "a pause should sleep in poll(), not loop";
}

TEST_F(EventPumpTest, WaitForInputTimesOutQuietlyAndEndsAsSoonAsInputArrives) {
    auto start = clock.now();
    auto polls = pump.polls();
    pump.wait_for_input(20);
    EXPECT_EQ(clock.ms_since(start), 20);
    EXPECT_LE(pump.polls() - polls, 2u);

    clock.after(30ms, [this] { source.send('b'); });
    start = clock.now();
    pump.wait_for_input(5000);
    EXPECT_EQ(source.received, 1);
    EXPECT_EQ(clock.ms_since(start), 30);

    // Input already waiting: no wait at all.
    start = clock.now();
    polls = pump.polls();
    pump.wait_for_input(5000);
    EXPECT_EQ(clock.ms_since(start), 0);
    EXPECT_EQ(pump.polls(), polls);
}

TEST_F(EventPumpTest, DueTicksRunOnTimeInsideAPause) {
    const auto start = clock.now();
    source.tick_at = start + 30ms;
    auto polls = pump.polls();
    pump.run_for(15);
    EXPECT_EQ(source.ticks, 0);
    pump.run_for(100);
    EXPECT_EQ(source.ticks, 1);
    EXPECT_EQ(source.ticked_at, start + 30ms);
    EXPECT_EQ(clock.ms_since(start), 115);
    EXPECT_LE(pump.polls() - polls, 5u);
}

// A deadline that a source's input sets, due at once, is kept by the next wait: it ticks before
// that wait sleeps.
TEST_F(EventPumpTest, ADeadlineThatInputSetsIsKeptByTheNextWait) {
    source.on_ready = [this] { source.tick_at = clock.now(); };
    ASSERT_NO_FATAL_FAILURE(wait_ended_by_input());
    source.on_ready = nullptr;
    source.received = 0;  // the pass has taken the byte
    const auto start = clock.now();
    pump.wait_for_input(50);
    EXPECT_EQ(source.ticks, 1);
    EXPECT_EQ(source.ticked_at, start);
    EXPECT_EQ(clock.ms_since(start), 50);
}

// The byte that ended an idle wait is answered without a second look first, and without the
// clock: that look stands until the pass has answered it or is over, however long it took. The
// look after it sees what came meanwhile and stands for the next moment, as any look that found
// nothing.
TEST_F(EventPumpTest, AWaitThatInputEndsStandsUntilItsPassHasAnswered) {
    ASSERT_NO_FATAL_FAILURE(wait_ended_by_input());
    EXPECT_EQ(clock.reads_since_poll, 0);
    source.send('b');
    auto polls = pump.polls();
    clock.advance(600us);
    pump.service();
    EXPECT_TRUE(pump.looked_lately());
    EXPECT_EQ(pump.polls(), polls);
    EXPECT_EQ(source.received, 1);
    EXPECT_EQ(clock.reads_since_poll, 0);
    pump.wake_answered();
    EXPECT_FALSE(pump.looked_lately());
    pump.service();
    EXPECT_EQ(source.received, 2);

    pump.service();  // finds nothing
    source.send('c');
    polls = pump.polls();
    clock.advance(400us);
    pump.service();
    EXPECT_EQ(pump.polls(), polls);
    clock.advance(200us);
    pump.service();
    EXPECT_EQ(source.received, 3);

    // The next pass ends a wake's look too, answered or not.
    source.received = 0;
    ASSERT_NO_FATAL_FAILURE(wait_ended_by_input());
    source.send('d');
    pump.next_pass();
    pump.service();
    EXPECT_EQ(source.received, 2);
    source.received = 3;

    // A wait that timed out does not stand: its ticks may have changed what there is to watch.
    pump.run_for(5);
    source.send('e');
    pump.service();
    EXPECT_EQ(source.received, 4);
}

// A look stands only for the sources it watched: not for one added since (a line reopened, a
// console made).
TEST_F(EventPumpTest, ALookDoesNotStandForASourceAddedAfterIt) {
    ASSERT_NO_FATAL_FAILURE(wait_ended_by_input());
    PipeSource added{clock};
    added.send('x');
    pump.add(&added);
    pump.service();
    EXPECT_EQ(added.received, 1);
    pump.remove(&added);
}

TEST_F(EventPumpTest, RemovedAndClosedSourcesAreLeftAlone) {
    PipeSource second{clock};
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
