// Cuts what the terminal sends into whole keys, so that a hook can take one key out of the
// stream while every other byte goes on to the program exactly as it came.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/key_decoder.h"

// A unit is one key's bytes: an escape sequence whole, ESC with one character (Alt), one UTF-8
// character, or a single byte. Bytes that form no key (a broken sequence, a stray 0x80-0xFF) are
// units of their own too, so nothing is ever lost or reordered.
class KeySplitter {
public:
    // How long a unit cut off by the end of a read waits for the rest: a lone ESC reaches the
    // program after at most this, and ESC '1' split across two reads is still Alt+1.
    static constexpr int hold_ms = 30;
    static constexpr std::size_t sequence_max = 64;

    // Length of the unit at bytes[0], or 0 when the bytes end inside a unit that may go on;
    // with at_end (the hold ran out) whatever is there is a unit.
    static std::size_t unit_length(const std::uint8_t* bytes, std::size_t length, bool at_end);

    // The BIOS key word of one unit (Key::bios_word), 0 when it is no single key. Besides what the
    // key decoder reads, the modified-key forms CSI 27;m;c~ and CSI c;m u are read as the key c
    // with the modifiers m, so Alt+1 is 0x7800 in all its forms.
    std::uint16_t key_word(const std::uint8_t* unit, std::size_t length);

private:
    std::uint16_t decode(const std::uint8_t* bytes, std::size_t length);
    KeyDecoder decoder_;
};
