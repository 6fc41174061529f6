// The records the resident toolkit, a resident copy and a later run of the program share, laid out
// byte for byte as they lie in the session's PC memory.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// A real-mode far pointer as it lies in memory: offset first, then segment.
struct FarPtr {
    std::uint16_t offset = 0;
    std::uint16_t segment = 0;
    bool operator==(const FarPtr&) const = default;
    bool is_null() const { return offset == 0 && segment == 0; }
};

// One hot-key table entry, and the form of a pending key event. ch (low) and keycode (high) are
// compared as one word with the BIOS keyboard word.
struct IV_KEY {
    std::uint8_t ch = 0;
    std::uint8_t keycode = 0;
    std::int16_t action = 0;
    std::uint16_t word() const { return static_cast<std::uint16_t>(keycode << 8 | ch); }
};

// One time-table entry. action 1: every `ticks` ticks; action 2: once the time of day (ticks
// since midnight) has reached `ticks`; a delivered action-2 entry gets bit 30 of ticks set.
struct IV_TIME {
    std::int32_t ticks = 0;
    std::int16_t action = 0;
};

// What the handler receives for one activation.
struct IV_EVENT {
    IV_KEY key;                    // the key entry that caused it; all zero for the time table alone
    std::int16_t time_action = 0;  // action of the due time entry, 0 when none
    std::int16_t time_index = 0;   // its index in the time table
    std::int32_t time = 0;         // BIOS tick count at the activation
};

// The seven vectors, in this order.
struct IV_VECTORS {
    FarPtr ptimer;  // 08h
    FarPtr pkeybd;  // 09h
    FarPtr pdisk;   // 13h
    FarPtr pdos;    // 21h
    FarPtr pidle;   // 28h
    FarPtr pcom1;   // 0Ch
    FarPtr pcom2;   // 0Bh
};

// The control block of an installed copy, 104 bytes at fixed offsets.
struct IV_CTRL {
    std::uint16_t signature;     // 0  0x3242 when installed
    std::uint16_t sign2;         // 2  0xCDBD when installed
    char ident[16];              // 4  first 16 characters of the identification, no terminator
    std::uint16_t psp;           // 20 owner id of the copy's memory
    std::int16_t enabled;        // 22
    FarPtr pgate;                // 24 always 0 here
    IV_VECTORS prev_vec;         // 28 the vectors just before installation
    std::uint8_t dos_need;       // 56
    std::uint8_t dkey_need;      // 57
    FarPtr pkeytab;              // 58
    std::int16_t ktsize;         // 62
    IV_KEY key_event;            // 64 pending key event, zero when none
    std::uint8_t wait;           // 68
    std::uint8_t req;            // 69 an activation is due, no safe moment yet
    std::uint8_t awake;          // 70 activations allowed
    std::uint8_t timer_busy;     // 71
    std::uint8_t kb_busy;        // 72
    std::uint8_t com2_busy;      // 73
    std::uint8_t com1_busy;      // 74
    std::uint8_t disk_busy;      // 75
    std::uint8_t idle_busy;      // 76
    std::uint8_t idle_safe;      // 77
    FarPtr pschedblk;            // 78 the dispatcher block (IV_SCHED below)
    FarPtr pdos_crit;            // 82
    FarPtr prev_16h_vec;         // 86
    std::uint8_t cbreak;         // 90
    std::uint8_t no_call;        // 91 while not 0 no activation starts
    std::uint16_t filter_mask;   // 92 b_ivmask at installation
    std::uint8_t kb_ext;         // 94
    std::uint8_t _res0;          // 95
    std::uint8_t _reserved[8];   // 96
};

// The toolkit's own dispatcher block, at pschedblk: where the time table is and when the last
// every-n-ticks entry was delivered.
struct IV_SCHED {
    FarPtr ptimetab;
    std::int16_t ttsize = 0;
    std::int32_t last_periodic = 0;
};

#pragma pack(pop)

static_assert(sizeof(IV_KEY) == 4);
static_assert(sizeof(IV_EVENT) == 12);
static_assert(sizeof(IV_VECTORS) == 28);
static_assert(sizeof(IV_CTRL) == 104);
static_assert(offsetof(IV_CTRL, psp) == 20);
static_assert(offsetof(IV_CTRL, prev_vec) == 28);
static_assert(offsetof(IV_CTRL, pkeytab) == 58);
static_assert(offsetof(IV_CTRL, key_event) == 64);
static_assert(offsetof(IV_CTRL, pschedblk) == 78);
static_assert(offsetof(IV_CTRL, filter_mask) == 92);
static_assert(offsetof(IV_CTRL, _reserved) == 96);

inline constexpr std::uint16_t iv_signature = 0x3242;
inline constexpr std::uint16_t iv_sign2 = 0xCDBD;

// The interrupt numbers of IV_VECTORS' fields, in the record's order, and their mask bits.
inline constexpr std::uint8_t iv_interrupts[7] = {0x08, 0x09, 0x13, 0x21, 0x28, 0x0C, 0x0B};
inline constexpr std::uint16_t iv_mask_bits[7] = {1, 2, 4, 8, 16, 64, 32};
