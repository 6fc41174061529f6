// The PC BIOS serial services: one byte at a time with status polling, behind a seam.
#pragma once

#include <cstdint>

// Services.
inline constexpr int bioscom_init = 0;     // the line-settings byte: speed, parity, stop bits, word length
inline constexpr int bioscom_send = 1;     // returns once the byte has left
inline constexpr int bioscom_receive = 2;  // the byte in the low 8 bits
inline constexpr int bioscom_status = 3;

// The status word: line status in bits 15 to 8, modem status in bits 7 to 0.
inline constexpr unsigned bios_data_ready = 0x0100;
inline constexpr unsigned bios_overrun_error = 0x0200;
inline constexpr unsigned bios_parity_error = 0x0400;
inline constexpr unsigned bios_framing_error = 0x0800;
inline constexpr unsigned bios_break = 0x1000;
inline constexpr unsigned bios_holding_empty = 0x2000;
inline constexpr unsigned bios_shift_empty = 0x4000;
inline constexpr unsigned bios_timeout = 0x8000;  // the port did not answer

// Ports are numbered 0 to 3 (COM1 to COM4).
class Bioscom {
public:
    virtual ~Bioscom() = default;
    // One service; its 16-bit result as the BIOS gives it.
    virtual unsigned service(int service, std::uint8_t byte, int port) = 0;
    // Why the port cannot be used, in Swedish for the operator ("" while it can, or before it
    // was asked for).
    virtual const char* problem(int port) = 0;
    // The device the port names ("" where that cannot be told).
    virtual const char* device(int) { return ""; }
    // Whether the port's opening dropped bytes the door had sent while nobody listened, since
    // this was last asked: for the loop, a receiver that overran.
    virtual bool take_dropped(int) { return false; }
};

void install_bioscom(Bioscom* bioscom);
Bioscom& current_bioscom();

int bioscom(int service, char byte, int port);
const char* bioscom_problem(int port);
const char* bioscom_device(int port);
bool bioscom_dropped(int port);
