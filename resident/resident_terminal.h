// The resident program's variants of the terminal routines: its BIOS link, upper-case keypad,
// keys by scan code, lower-case echo, its function keys and banner.
#pragma once

#include <cstdint>

// Codes of the two polls beside the characters: nothing to handle, and a failure.
inline constexpr std::uint8_t resident_nothing = 253;
inline constexpr std::uint8_t resident_failure = 254;
// check_int_kb's code for ESC: its scan code.
inline constexpr std::uint8_t scan_esc = 1;
inline constexpr std::uint8_t scan_f1 = 59;
inline constexpr std::uint8_t scan_f10 = 68;

// Declared with the shared routines (lcd.h, monitor.h) and defined here for this program:
// serial_out (0, or 254 when the transmitter never became free), print_lcd_char (the character
// as it is), initmeny (the resident banner).

// At most one byte from the door unit: 253 for none, else the byte through the upper-case
// keypad table (a received 254 comes back as 254).
std::uint8_t check_ext_kb();
// At most one keystroke, never waiting: 253 for none or a refused one, 254 for a keyboard that
// failed (once its keys are read), 1 for ESC, 59 to 68 for F1 to F10, else the scan code of an
// ordinary key whose character went through pch.
std::uint8_t check_int_kb(char* pch);
// A visitor's character into the visitor line, echoed in lower case.
std::uint8_t ext_char(std::uint8_t kb_value);
// An operator's character into the reply line, upper case in the line and on the display, lower
// case on the monitor; nothing for a key without a character.
std::uint8_t int_char(std::uint8_t kb_value);
// F1 to F10 by scan code; F10 does nothing beyond the clearing.
int func_key(std::uint8_t kb_value);
