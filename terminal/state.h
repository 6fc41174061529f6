// The terminal state: every global the terminal routines share, with its initial value.
#pragma once

#include <cstdint>
#include <ctime>

// Settings from setup.dat.
struct SetupValues {
    std::int16_t port = 1;          // foreground: 1 to 4 as written; resident: 0 to 3
    std::int16_t baud = 0;          // foreground: speed code 0 to 7; resident: code << 5
    std::uint16_t settings = 0xE3;  // resident only: the BIOS line-settings byte
    char f_str[10][80] = {};        // F1 to F8 texts in rows 0 to 7, the F10 command in row 8
    std::int16_t clean_flag_onFxx = 0;
};

struct TerminalState : SetupValues {
    char int_buff[79] = {};     // the reply line, not NUL-terminated
    std::int16_t int_buffpek = 0;
    char ext_buff[79] = {};     // the visitor line, not NUL-terminated
    std::int16_t ext_buffpek = 0;
    std::int16_t int_clean_flag = 0;
    std::int16_t extended = 0;
    std::int16_t light = 0;
    std::time_t OldTime = 0;
    std::int16_t paritet = 0;   // no parity
    std::int16_t databit = 3;   // eight data bits
    std::int16_t stopbit = 0;   // one stop bit
    // The door line's notice as the monitor last showed it ("" while the port was open), the
    // rows it took at the foot and the last of them (door_line.h).
    char line_notice[4 * 79 + 1] = {};
    std::int16_t line_notice_rows = 0;
    std::int16_t line_notice_bottom = 0;
    // The reply and the visitor's line as they stand have been recorded (conversation_record.h).
    std::int16_t reply_recorded = 0;
    std::int16_t visitor_recorded = 0;
};

// The one terminal of the program. Tests start each case with `term = TerminalState{}`.
extern TerminalState term;

inline constexpr char program[] = "TAMBURO2";
inline constexpr char version[] = "Version 2.0";
inline constexpr char datum[] = "97-10-10";

// Results of the two input polls, travelling in band with the keys.
inline constexpr std::uint8_t poll_nothing = 5;
inline constexpr std::uint8_t poll_failure = 6;
inline constexpr std::uint8_t key_esc = 27;
inline constexpr std::uint8_t key_enter = 13;
inline constexpr std::uint8_t key_backspace = 8;

// A line holds at most this many characters.
inline constexpr int line_length = 79;
