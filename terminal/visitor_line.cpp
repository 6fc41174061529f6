// The visitor's side: keypad codes from the door unit into characters, and the visitor line.
#include "visitor_line.h"

#include <array>
#include <utility>

#include "asynch.h"
#include "line_window.h"
#include "state.h"

namespace {

// Keypad code and the character it stands for (code page 437; no key gives w). 13 is the
// keypad's erase key.
constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 30> keypad_table = {{
    {0x08, 0x94}, {0x0D, key_backspace}, {0x15, 'e'}, {0x20, ' '}, {0x23, 'q'}, {0x28, 'g'},
    {0x29, 'l'},  {0x2A, 'k'},  {0x2B, 'u'},  {0x2C, 'v'},  {0x2D, 'p'},  {0x2E, 'z'},
    {0x2F, 'f'},  {0x30, 'y'},  {0x31, 'h'},  {0x32, 'i'},  {0x33, 'j'},  {0x34, 'm'},
    {0x35, 'n'},  {0x36, 'o'},  {0x37, 'r'},  {0x38, 's'},  {0x39, 't'},  {0x3D, 'x'},
    {0x41, 0x84}, {0x42, 'a'},  {0x43, 'b'},  {0x44, 'c'},  {0x45, 'd'},  {0x5A, 0x86},
}};

constexpr std::uint8_t keypad_erase = 0x0D;

}  // namespace

std::uint8_t keypad_translate(std::uint8_t code) {
    for (const auto& [keypad_code, character] : keypad_table)
        if (keypad_code == code) return character;
    return code;
}

std::uint8_t check_ext_kb() {
    std::uint8_t result = poll_nothing;
    int tecken_kvar = 0;
    unsigned portstatus = 0;
    qsize_a1(term.port, &tecken_kvar, &portstatus);
    if (tecken_kvar != 0) {
        std::uint8_t ch = poll_nothing;
        rdch_a1(term.port, &ch, &tecken_kvar, &portstatus);
        // A full line still lets the visitor erase; any other byte is taken and dropped.
        if (term.ext_buffpek < line_length || ch == keypad_erase) result = ch;
    }
    return keypad_translate(result);
}

std::uint8_t ext_char(std::uint8_t kb_value) {
    if (kb_value == key_backspace) return line_backspace(visitor_line());
    return line_store(visitor_line(), static_cast<char>(kb_value));
}
