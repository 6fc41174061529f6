// The door unit's command parser: received bytes in, one event per complete command out.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace door {

enum class EventKind {
    text,            // `byte`: one character for the display
    cursor_address,  // ESC Y row+31 col+31: `row`, `col`
    erase_row,       // ESC K
    cursor_home,     // ESC L
    erase_to_end,    // ESC J
    backlight_on,    // ESC Q
    backlight_off,   // ESC R
    define_char,     // ESC E '1'..'3' + 8 pattern bytes: `number`, `pattern`
    set_up,          // ESC '1'..'4' '1' 'B'..'E': `number` (the first digit), `byte` (the letter)
    form_feed,       // 0x0C
    esc_v,           // ESC v
    esc_i,           // ESC i
    bell,            // 0x07
    unknown,         // bytes that make no command; `raw` holds them
};

inline constexpr int event_kinds = static_cast<int>(EventKind::unknown) + 1;

struct Event {
    EventKind kind = EventKind::unknown;
    std::uint8_t byte = 0;
    int row = 0;
    int col = 0;
    int number = 0;
    std::array<std::uint8_t, 8> pattern{};
    // The bytes of the command as received (the longest, ESC E n + 8 patterns, is 11).
    std::array<std::uint8_t, 11> raw{};
    std::uint8_t raw_length = 0;

    std::basic_string_view<std::uint8_t> bytes() const { return {raw.data(), raw_length}; }
};

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void on_event(const Event& event) = 0;
};

// Whether the display shows this byte when it arrives as text: ASCII 0x20-0x7E, the user
// characters 1-3, and 0xEF (the display's own o-umlaut).
bool is_display_character(std::uint8_t byte);

// Byte-at-a-time state machine. A byte that breaks a known command half-way (ESC E '7', say)
// turns the bytes before it into an unknown event and is then read afresh, so an ESC inside a
// broken command still starts the next one. The cursor address takes any two bytes; an address
// outside 4 rows by 20 columns is reported as unknown.
class Parser {
public:
    void feed(std::uint8_t byte, EventSink& sink);
    void feed(std::string_view bytes, EventSink& sink);
    // True while a command has started and not yet ended.
    bool inside_command() const { return length_ > 0; }

private:
    enum class State { ground, escape, address, define_number, define_pattern, set_up_one, set_up_letter };

    void start(std::uint8_t byte);
    void emit(EventKind kind, EventSink& sink);
    void reject(std::uint8_t byte, EventSink& sink);

    State state_ = State::ground;
    Event pending_;
    std::uint8_t length_ = 0;
};

}  // namespace door
