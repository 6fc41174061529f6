// A resident copy's records as a test lays them in the session's PC memory by hand: its control
// block at seg:0100 with one key at seg:0200, its dispatcher block at seg:0280 with one time entry
// at seg:0300, the entry stubs at seg:0010 (timer) and seg:0014 (keyboard), hooked on top of the
// chains it takes.
#pragma once

#include <cstdint>
#include <cstring>

#include "pc/records.h"

struct FakeCopy {
    std::uint16_t segment = 0x1000;
    std::uint16_t psp = 1;
    IV_KEY key{0, 0x78, 1};  // Alt+1
    IV_TIME time{0, 0};
    const char* ident = nullptr;  // the first 16 characters are kept
    std::uint16_t filter_mask = 0;
    bool timer = true;  // hooks the timer as well as the keyboard
};

// Lays the copy into memory (1 MiB, vector n at 4n); the block's previous vectors are the ones it
// finds.
inline void lay_copy(std::uint8_t* memory, const FakeCopy& copy) {
    std::uint8_t* seg = memory + copy.segment * 16u;
    IV_CTRL c{};
    c.signature = iv_signature;
    c.sign2 = iv_sign2;
    if (copy.ident) std::memcpy(c.ident, copy.ident, sizeof c.ident);
    c.psp = copy.psp;
    c.enabled = 1;
    c.awake = 1;
    c.pkeytab = FarPtr{0x200, copy.segment};
    c.ktsize = 1;
    c.pschedblk = FarPtr{0x280, copy.segment};
    c.filter_mask = copy.filter_mask;
    IV_SCHED sched{};
    sched.ptimetab = FarPtr{0x300, copy.segment};
    sched.ttsize = 1;
    std::memcpy(seg + 0x200, &copy.key, sizeof copy.key);
    std::memcpy(seg + 0x280, &sched, sizeof sched);
    std::memcpy(seg + 0x300, &copy.time, sizeof copy.time);
    const std::uint8_t entry[4] = {0xEB, 0x02, 0x00, 0x01};
    std::memcpy(seg + 0x10, entry, 4);
    std::memcpy(seg + 0x14, entry, 4);
    FarPtr* previous = &c.prev_vec.ptimer;
    for (int i = 0; i < 7; ++i) std::memcpy(&previous[i], memory + 4 * iv_interrupts[i], sizeof(FarPtr));
    std::memcpy(seg + 0x100, &c, sizeof c);
    const FarPtr timer_entry{0x10, copy.segment}, keyboard_entry{0x14, copy.segment};
    if (copy.timer) std::memcpy(memory + 4 * 0x08, &timer_entry, sizeof timer_entry);
    std::memcpy(memory + 4 * 0x09, &keyboard_entry, sizeof keyboard_entry);
}
