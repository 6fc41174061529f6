// The door unit's 4x20 display as it stands after the bytes received so far.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "door/protocol.h"

namespace door {

class Display : public EventSink {
public:
    static constexpr int rows = 4;
    static constexpr int columns = 20;

    // Interprets received bytes; nothing received is ever fatal.
    void feed(std::uint8_t byte);
    void feed(std::string_view bytes);

    // Rows and columns from 1. The display's own code: 0x20 blank, 1-3 user characters, 0xEF
    // its o-umlaut, otherwise ASCII; a byte from 0x7F up shows as what it is (an unknown glyph).
    std::uint8_t cell(int row, int col) const;
    // The 20 characters of a row in UTF-8: 1 "å", 2 "Å", 3 "Ä" (what the start-up patterns
    // draw), 0xEF "Ö", ASCII as it is, '?' for anything else.
    std::string row_text(int row) const;

    bool backlight() const { return backlight_; }
    int bells() const { return bells_; }
    // After the last column of row 4 the cursor stands at column 21 and further text is dropped.
    int cursor_row() const { return cursor_row_; }
    int cursor_col() const { return cursor_col_; }
    bool user_char_defined(int n) const;
    // The 8 pattern rows of user character n (1 to 3), top first, bit 4 the leftmost dot.
    std::array<std::uint8_t, 8> user_char(int n) const;
    unsigned unknown_bytes() const { return unknown_bytes_; }
    unsigned form_feeds() const { return count(EventKind::form_feed); }
    std::uint64_t bytes_received() const { return bytes_received_; }
    // How many commands of a kind have arrived (text counts characters).
    unsigned count(EventKind kind) const { return counts_[static_cast<int>(kind)]; }
    // The most recent command that was not text (for a status line).
    const Event& last_command() const { return last_command_; }

    void on_event(const Event& event) override;

private:
    void put(std::uint8_t ch);
    void erase(int row, int from_col, int to_row);

    std::array<std::array<std::uint8_t, columns>, rows> cells_ = blank_cells();
    static std::array<std::array<std::uint8_t, columns>, rows> blank_cells();

    Parser parser_;
    int cursor_row_ = 1;
    int cursor_col_ = 1;
    bool backlight_ = false;
    int bells_ = 0;
    std::array<std::array<std::uint8_t, 8>, 3> user_chars_{};
    std::array<bool, 3> user_defined_{};
    unsigned unknown_bytes_ = 0;
    std::uint64_t bytes_received_ = 0;
    std::array<unsigned, event_kinds> counts_{};
    Event last_command_;
};

// UTF-8 of one display code as row_text shows it.
std::string display_char_utf8(std::uint8_t code);

}  // namespace door
