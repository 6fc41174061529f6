// The serial line between the PC and the door unit, as a model: bytes take their time on the
// wire, and the unit's small receive buffer throttles the sender with XOFF and XON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace door {

inline constexpr std::uint8_t xon = 0x11;
inline constexpr std::uint8_t xoff = 0x13;

// Times are microseconds on any steady clock.
using Micros = std::int64_t;

// One direction of the line: bytes leave in order, each taking 10 bit times (start, 8 data,
// stop). At 0 bit/s the line is not paced and every byte arrives at once.
class PacedLine {
public:
    explicit PacedLine(unsigned bits_per_second = 0) : bits_per_second_(bits_per_second) {}

    void push(std::string_view bytes, Micros now);
    // Ahead of everything waiting (XON and XOFF jump the queue, as a UART sends them).
    void push_front(std::uint8_t byte, Micros now);
    // Appends to out every byte whose last bit has arrived by now.
    void take_arrived(Micros now, std::string& out);
    // When the next byte will have arrived; nullopt when nothing waits.
    std::optional<Micros> next_arrival() const;
    std::size_t waiting() const { return queue_.size(); }

private:
    // When the n-th byte of the current busy spell has fully arrived (counted from 1), without
    // the drift that adding a rounded byte time would build up.
    Micros done_at(std::uint64_t n) const;
    void start_spell(Micros now);

    unsigned bits_per_second_;
    std::deque<std::uint8_t> queue_;
    Micros spell_start_ = 0;      // the line was idle until then
    std::uint64_t spell_sent_ = 0;  // bytes of this spell already arrived
    Micros last_done_ = 0;
};

// The door unit's receiving side. Bytes the sender has written come in as fast as the sender
// likes (the PC's transmit queue) but only while the buffer has room; the line carries them to
// the display at its speed. When the buffer reaches its high-water mark the unit answers XOFF;
// when it has drained empty, XON. A buffer size of 0 means no flow control and no limit.
class ReceiveLine {
public:
    ReceiveLine(unsigned bits_per_second, std::size_t buffer_size);

    // How many bytes may be taken from the sender now: up to the high-water mark while the
    // sender may send, up to the full size once XOFF is out.
    std::size_t room() const;
    void arrive(std::string_view bytes, Micros now);
    // Bytes that have crossed to the display by now.
    void deliver(Micros now, std::string& out);
    std::optional<Micros> next_delivery() const { return line_.next_arrival(); }
    // XOFF or XON to send back, once per change.
    std::optional<std::uint8_t> take_flow_byte();

    std::size_t buffered() const { return line_.waiting(); }
    std::size_t capacity() const { return capacity_; }
    bool holding() const { return xoff_sent_; }
    unsigned xoffs() const { return xoffs_; }
    unsigned xons() const { return xons_; }
    // Bytes that came in while XOFF was in force: a sender that stops late shows here.
    std::uint64_t late_bytes() const { return late_bytes_; }

private:
    PacedLine line_;
    std::size_t capacity_;
    std::size_t high_water_;
    bool xoff_sent_ = false;
    std::optional<std::uint8_t> flow_;
    unsigned xoffs_ = 0;
    unsigned xons_ = 0;
    std::uint64_t late_bytes_ = 0;
};

}  // namespace door
