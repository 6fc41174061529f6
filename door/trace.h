// Received commands as readable lines, for diagnosing a line in the field.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "door/protocol.h"

namespace door {

// One command as a line: "ESC Y row 3 col 1", "backlight on", "unknown 1B 41" ...
std::string describe(const Event& event);

// Feeds bytes through its own parser and hands out one line per command. Consecutive text
// characters are gathered into one `text "..."` line, which ends at the next command, at
// flush(), or after 80 characters (the longest text the programs send is 79).
class Trace : public EventSink {
public:
    // Called with the time the line's first byte arrived and the line itself.
    using LineOut = std::function<void(std::int64_t at, const std::string& line)>;

    explicit Trace(LineOut out) : out_(std::move(out)) {}

    void feed(std::uint8_t byte, std::int64_t at);
    void feed(std::string_view bytes, std::int64_t at);
    // Hands out gathered text now (the line went quiet).
    void flush();

    void on_event(const Event& event) override;

private:
    LineOut out_;
    Parser parser_;
    std::string text_;        // gathered text, already in its shown form
    int text_length_ = 0;
    std::int64_t text_at_ = 0;
    std::int64_t command_at_ = 0;
};

}  // namespace door
