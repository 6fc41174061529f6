// The serial line model.
#include "door/line.h"

#include <algorithm>

namespace door {

Micros PacedLine::done_at(std::uint64_t n) const {
    if (bits_per_second_ == 0) return spell_start_;
    return spell_start_ + static_cast<Micros>((n * 10'000'000 + bits_per_second_ - 1) / bits_per_second_);
}

// An idle line starts on its first byte now, not when the last one ended.
void PacedLine::start_spell(Micros now) {
    spell_start_ = std::max(now, last_done_);
    spell_sent_ = 0;
}

void PacedLine::push(std::string_view bytes, Micros now) {
    if (bytes.empty()) return;
    if (queue_.empty()) start_spell(now);
    for (char c : bytes) queue_.push_back(static_cast<std::uint8_t>(c));
}

// The byte takes the slot of the one due next, which follows one byte time later.
void PacedLine::push_front(std::uint8_t byte, Micros now) {
    if (queue_.empty()) start_spell(now);
    queue_.push_front(byte);
}

void PacedLine::take_arrived(Micros now, std::string& out) {
    while (!queue_.empty() && done_at(spell_sent_ + 1) <= now) {
        out.push_back(static_cast<char>(queue_.front()));
        queue_.pop_front();
        last_done_ = done_at(++spell_sent_);
    }
}

std::optional<Micros> PacedLine::next_arrival() const {
    if (queue_.empty()) return std::nullopt;
    return done_at(spell_sent_ + 1);
}

ReceiveLine::ReceiveLine(unsigned bits_per_second, std::size_t buffer_size)
    : line_(bits_per_second),
      capacity_(buffer_size),
      // Leave a quarter of the buffer for what the sender has under way when XOFF reaches it.
      high_water_(buffer_size - buffer_size / 4) {}

std::size_t ReceiveLine::room() const {
    constexpr std::size_t unlimited_chunk = 4096;
    if (capacity_ == 0) return unlimited_chunk;
    // Up to the high-water mark before XOFF, as bytes arriving one by one would; past it only
    // what the sender had under way.
    std::size_t limit = xoff_sent_ ? capacity_ : high_water_;
    return limit > line_.waiting() ? limit - line_.waiting() : 0;
}

void ReceiveLine::arrive(std::string_view bytes, Micros now) {
    if (xoff_sent_) late_bytes_ += bytes.size();
    line_.push(bytes, now);
    if (capacity_ != 0 && !xoff_sent_ && line_.waiting() >= high_water_) {
        xoff_sent_ = true;
        ++xoffs_;
        flow_ = xoff;
    }
}

void ReceiveLine::deliver(Micros now, std::string& out) {
    line_.take_arrived(now, out);
    if (xoff_sent_ && line_.waiting() == 0) {
        xoff_sent_ = false;
        ++xons_;
        flow_ = xon;
    }
}

std::optional<std::uint8_t> ReceiveLine::take_flow_byte() {
    auto b = flow_;
    flow_.reset();
    return b;
}

}  // namespace door
