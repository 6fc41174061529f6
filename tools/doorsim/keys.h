// What the simulator's user types, turned into bytes for the line: keypad codes for the keys
// of the keypad, and any byte through the raw-byte entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace door {

struct KeyAction {
    enum Kind { send, quit, notice } kind;
    std::uint8_t byte = 0;  // send: the byte for the line
    std::string text;       // send: what was typed ("a", "raw"); notice: what to tell the user
};

// Fed the terminal's bytes as they come (UTF-8, escape sequences of special keys).
//  - a letter a-z, å, ä, ö in either case, space: its keypad code; w and other characters have
//    no key (a notice says so);
//  - Backspace (DEL or ^H): the erase key, code 13;
//  - Ctrl-R, a decimal number 0-255, Enter: that byte as it stands (5, 6, 19, 253, 254 ...);
//    a number out of range leaves the entry open for another; ESC or Ctrl-R again cancels it;
//  - Ctrl-C: quit. Other special keys (arrows, function keys) are ignored.
class KeyInput {
public:
    // A chunk is what one read gave: an ESC at its very end is a lone ESC, not the start of a
    // sequence still to come.
    std::vector<KeyAction> feed(std::string_view chunk);

    bool entering_raw() const { return raw_entry_; }
    // The prompt while a raw byte is being typed ("raw byte: 25_"), else "".
    std::string prompt() const;

private:
    void key(char32_t c, std::vector<KeyAction>& out);
    void raw_key(char32_t c, std::vector<KeyAction>& out);

    enum class Escape { none, started, csi, ss3 } escape_ = Escape::none;
    char32_t utf8_ = 0;
    int utf8_left_ = 0;
    bool raw_entry_ = false;
    std::string raw_digits_;
    std::string raw_error_;  // why the last number was refused, shown until the entry ends
};

}  // namespace door
