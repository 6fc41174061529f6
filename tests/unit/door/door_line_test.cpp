// The line model: bytes paced at the line's speed, and the receive buffer's XOFF and XON.
#include <gtest/gtest.h>

#include <string>

#include "door/line.h"

namespace {

using door::Micros;
using door::PacedLine;
using door::ReceiveLine;

std::size_t arrived_by(PacedLine& line, Micros t) {
    std::string out;
    line.take_arrived(t, out);
    return out.size();
}

TEST(DoorLine, TwoHundredBytesAt9600TakeAbout208ms) {
    PacedLine line(9600);
    line.push(std::string(200, 'x'), 0);
    EXPECT_EQ(arrived_by(line, 1'000), 0u);           // the first byte needs 1.04 ms
    EXPECT_EQ(arrived_by(line, 104'200), 100u);       // half way
    EXPECT_EQ(arrived_by(line, 208'300), 99u);        // one still on the wire
    EXPECT_EQ(line.next_arrival(), Micros{208'334});  // 200 * 10 bits / 9600 bit/s, rounded up
    EXPECT_EQ(arrived_by(line, 208'334), 1u);
    EXPECT_FALSE(line.next_arrival());
}

TEST(DoorLine, IdleLineStartsAfreshAndBusyLineQueues) {
    PacedLine line(1200);  // 8333 us a byte
    line.push("a", 1'000'000);
    EXPECT_EQ(arrived_by(line, 1'008'000), 0u);
    EXPECT_EQ(arrived_by(line, 1'008'334), 1u);
    line.push("bc", 2'000'000);
    line.push("d", 2'001'000);  // joins the bytes under way
    EXPECT_EQ(arrived_by(line, 2'024'999), 2u);
    EXPECT_EQ(arrived_by(line, 2'025'000), 1u);
}

TEST(DoorLine, FlowByteGoesAheadOfWaitingBytes) {
    PacedLine line(9600);
    line.push("abc", 0);
    line.push_front(door::xoff, 0);
    std::string out;
    line.take_arrived(10'000, out);
    EXPECT_EQ(out, "\x13" "abc");
}

TEST(DoorLine, UnpacedLineDeliversAtOnce) {
    PacedLine line(0);
    line.push("hello", 42);
    EXPECT_EQ(arrived_by(line, 42), 5u);
}

// A sender that stops on XOFF one byte time after it is sent and goes on after XON, the way the
// program's serial library does; the bytes it has written already wait on the line (a pty).
struct Conversation {
    ReceiveLine unit{9600, 32};
    std::string to_send;
    std::string written;   // written by the sender, not yet taken in by the unit
    std::string shown;     // reached the display
    std::size_t max_buffered = 0;
    int flow_changes = 0;

    void run(Micros until) {
        bool stopped = false;
        Micros stop_at = -1;
        bool pending_stop = false;
        for (Micros t = 0; t <= until; t += 100) {
            if (pending_stop && t >= stop_at) {
                stopped = true;
                pending_stop = false;
            }
            // The sender writes in bursts of 16 while it may.
            if (!stopped && !to_send.empty() && written.size() < 16) {
                std::size_t n = std::min<std::size_t>(16, to_send.size());
                written += to_send.substr(0, n);
                to_send.erase(0, n);
            }
            std::size_t take = std::min(unit.room(), written.size());
            unit.arrive(std::string_view(written).substr(0, take), t);
            written.erase(0, take);
            max_buffered = std::max(max_buffered, unit.buffered());
            unit.deliver(t, shown);
            if (auto flow = unit.take_flow_byte()) {
                ++flow_changes;
                if (*flow == door::xoff) {
                    pending_stop = true;
                    stop_at = t + 1'042;
                } else {
                    stopped = false;
                    pending_stop = false;
                }
            }
        }
    }
};

TEST(DoorLine, FullBufferAnswersXoffAndDrainedBufferXon) {
    Conversation c;
    std::string message;
    for (int i = 0; i < 200; ++i) message += static_cast<char>('A' + i % 26);
    c.to_send = message;
    c.run(400'000);
    EXPECT_EQ(c.shown, message);  // nothing lost, nothing reordered
    EXPECT_LE(c.max_buffered, 32u);
    EXPECT_GE(c.unit.xoffs(), 2u);
    EXPECT_EQ(c.unit.xons(), c.unit.xoffs());
    EXPECT_EQ(c.flow_changes, static_cast<int>(c.unit.xoffs() + c.unit.xons()));
    EXPECT_FALSE(c.unit.holding());
    EXPECT_GT(c.unit.late_bytes(), 0u);  // the bursts under way when XOFF went out
}

TEST(DoorLine, XoffAtHighWaterXonOnlyWhenEmpty) {
    ReceiveLine unit(9600, 32);
    unit.arrive(std::string(23, 'x'), 0);
    EXPECT_FALSE(unit.take_flow_byte());
    EXPECT_EQ(unit.room(), 1u);  // taken in one by one up to the mark, as on a real line
    unit.arrive("x", 0);  // 24 of 32: a quarter left for bytes under way
    EXPECT_EQ(unit.take_flow_byte(), door::xoff);
    EXPECT_EQ(unit.room(), 8u);
    std::string out;
    unit.deliver(22 * 1'042, out);
    EXPECT_EQ(out.size(), 22u);
    EXPECT_FALSE(unit.take_flow_byte());  // two bytes still waiting
    unit.deliver(25 * 1'042, out);
    EXPECT_EQ(out.size(), 24u);
    EXPECT_EQ(unit.take_flow_byte(), door::xon);
    EXPECT_FALSE(unit.take_flow_byte());
}

TEST(DoorLine, NoBufferMeansNoFlowControl) {
    ReceiveLine unit(9600, 0);
    unit.arrive(std::string(5000, 'x'), 0);
    EXPECT_FALSE(unit.take_flow_byte());
    EXPECT_GT(unit.room(), 0u);
}

}  // namespace
