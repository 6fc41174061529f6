// The PC's interrupt chains as the host plays them: a key offered to the keyboard hooks newest
// first, the timer hooks' due work, and the hooks of a copy that died taken out of play.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "pc/memory.h"
#include "pc/records.h"

// Which copies may still be called, by psp.
using CopyAlive = std::function<bool(std::uint16_t psp)>;

// The vector-record field index of an interrupt chain (IV_VECTORS order).
enum class Chain : int { timer = 0, keyboard = 1, disk = 2, dos = 3, idle = 4, com1 = 5, com2 = 6 };

inline constexpr int chain_max_steps = 16;
inline constexpr int table_max_entries = 64;

// One control block met on a chain.
struct HookBlock {
    std::uint32_t at = 0;  // linear address of its IV_CTRL
    IV_CTRL ctrl{};
};

// The blocks on a chain, newest first: from the vector through each entry's control-block word,
// on through the block's prev_vec. Ends at an entry without a valid block (the host's own), at
// an address outside the memory, or after chain_max_steps.
std::vector<HookBlock> chain_blocks(const PcMemory& pc, Chain chain);

// A key taken out of the stream by a hook.
struct TakenKey {
    std::uint32_t block = 0;
    std::uint16_t psp = 0;
    IV_KEY entry{};
};

// Offers a BIOS key word to the keyboard chain. The first enabled block of a live copy with no
// key event pending whose key table holds the word takes it: the entry becomes its key_event.
// A suspended block (awake 0) knows only its entries of action 3.
std::optional<TakenKey> offer_key(PcMemory& pc, std::uint16_t word, const CopyAlive& alive);

// What one activation is for.
struct DueActivation {
    std::uint32_t block = 0;
    std::uint16_t psp = 0;
    IV_EVENT event{};
    bool by_key = false;
    int time_entry = -1;  // index in the time table, -1 for none
};

// The first block on the timer chain with a pending key event or a due time-table entry, at
// BIOS tick `now`; nothing is changed.
std::optional<DueActivation> due_activation(const PcMemory& pc, std::int32_t now, const CopyAlive& alive);

// Marks the activation's time entry delivered: an action-2 entry gets bit 30 of its ticks, an
// action-1 delivery is recorded as the last one.
void mark_delivered(PcMemory& pc, const DueActivation& due, std::int32_t now);

// The activation has returned: the key event is cleared, and an entry of action 2 suspends the
// block, one of action 3 resumes it. Only while the block still belongs to psp.
void finish_activation(PcMemory& pc, const DueActivation& due);

// The activation was given up before the copy began it: the key event is cleared, so the hook
// takes the next hot key, and nothing else changes. Only while the block still belongs to psp.
void cancel_key_event(PcMemory& pc, const DueActivation& due);

// The earliest tick, after `now`, at which a time entry of a live block on the timer chain comes
// due; nothing when none can.
std::optional<std::int32_t> next_time_due(const PcMemory& pc, std::int32_t now, const CopyAlive& alive);

// Every block of psp on any chain gets enabled 0 (as a removal would leave it); the chains then
// pass through it. The count of blocks changed.
int disable_copy(PcMemory& pc, std::uint16_t psp);

// Takes the hooks of psp out as a removal would where it can: each vector that leads straight
// to one of its blocks gets that block's prev_vec back. A block with another hook above it stays
// on its chain (disabled, passed through). True when no chain leads to psp any more.
bool unhook_copy(PcMemory& pc, std::uint16_t psp);

// True when a block of psp is on any chain.
bool copy_hooked(const PcMemory& pc, std::uint16_t psp);

// BIOS ticks (0x1800B0 a day, about 18.2 a second) since local midnight at the given time of day, in
// milliseconds since midnight, and the milliseconds at which tick n begins.
std::int32_t ticks_at(std::int64_t ms_since_midnight);
std::int64_t tick_start_ms(std::int32_t tick);
