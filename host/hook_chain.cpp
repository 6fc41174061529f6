// The interrupt chains over the session's PC memory.
#include "host/hook_chain.h"

#include <cstddef>

namespace {

// Walks the hook chains in the PC memory, decides which block gets a key or timed work, and writes
// the outcome back into that memory. No state is kept here: each query walks the chain afresh
// through chain_blocks and works on copies of the blocks, while changes go back through pc.store.
// A key passes from offer_key into the block's key_event, is reported by due_activation, and is
// cleared by finish_activation or cancel_key_event. The block may be gone by then, so those later
// steps check it again first.
constexpr std::int32_t delivered_bit = 1 << 30;

FarPtr vector_of(const PcMemory& pc, Chain chain) {
    FarPtr v{};
    pc.load(4u * iv_interrupts[static_cast<int>(chain)], &v);
    return v;
}

// Reads prev_vec as an array of FarPtr that begins at ptimer, so the numbers in Chain must keep
// the order of its fields.
FarPtr prev_of(const IV_CTRL& ctrl, Chain chain) {
    const FarPtr* fields = &ctrl.prev_vec.ptimer;
    FarPtr v;
    std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(fields) + sizeof(FarPtr) * static_cast<int>(chain), sizeof v);
    return v;
}

// The action is tested too, so an entry whose key word is 0 still counts as pending.
bool has_key_event(const IV_CTRL& ctrl) {
    return ctrl.key_event.word() != 0 || ctrl.key_event.action != 0;
}

// Table sizes come from the copy's memory, so they are bounded before any loop: -5 gives 0, 200
// gives 64.
int clipped(std::int16_t n) { return n < 0 ? 0 : n > table_max_entries ? table_max_entries : n; }

// The time table of a block, through its dispatcher block.
bool time_table(const PcMemory& pc, const IV_CTRL& ctrl, IV_SCHED* sched, std::uint32_t* table) {
    if (ctrl.pschedblk.is_null()) return false;
    if (!pc.load(PcMemory::linear(ctrl.pschedblk.segment, ctrl.pschedblk.offset), sched)) return false;
    if (sched->ptimetab.is_null()) return false;
    *table = PcMemory::linear(sched->ptimetab.segment, sched->ptimetab.offset);
    return true;
}

// Action 2 is due from its tick on until delivered_bit is set. Action 1 counts from the last
// delivery: with ticks 18 and last_periodic 100 it is due from tick 118.
bool is_due(const IV_TIME& entry, const IV_SCHED& sched, std::int32_t now) {
    if (entry.action == 2) return (entry.ticks & delivered_bit) == 0 && now >= entry.ticks;
    // After midnight the count starts again below the last delivery: due at once.
    if (entry.action == 1) return entry.ticks > 0 && (now - sched.last_periodic >= entry.ticks || now < sched.last_periodic);
    return false;
}

// The block at at still belongs to psp (it may have been released and zeroed meanwhile).
bool still_block_of(const PcMemory& pc, std::uint32_t at, std::uint16_t psp, IV_CTRL* ctrl) {
    return pc.load(at, ctrl) && ctrl->signature == iv_signature && ctrl->sign2 == iv_sign2 && ctrl->psp == psp;
}

}  // namespace

std::vector<HookBlock> chain_blocks(const PcMemory& pc, Chain chain) {
    std::vector<HookBlock> blocks;
    FarPtr v = vector_of(pc, chain);
    // The step limit also ends a chain that leads back into itself; its blocks then appear more
    // than once.
    for (int step = 0; step < chain_max_steps; ++step) {
        // The word at offset + 2 must lie within the segment: 0xFFFC still reads bytes 0xFFFE and
        // 0xFFFF, 0xFFFD would run past the end.
        if (v.offset >= 0xFFFD) break;
        std::uint16_t word = 0;
        if (!pc.load(PcMemory::linear(v.segment, static_cast<std::uint16_t>(v.offset + 2)), &word)) break;
        if (word >= 0xFF99) break;
        HookBlock block;
        block.at = PcMemory::linear(v.segment, word);
        if (!pc.load(block.at, &block.ctrl)) break;
        if (block.ctrl.signature != iv_signature || block.ctrl.sign2 != iv_sign2) break;
        blocks.push_back(block);
        v = prev_of(block.ctrl, chain);
    }
    return blocks;
}

std::optional<TakenKey> offer_key(PcMemory& pc, std::uint16_t word, const CopyAlive& alive) {
    for (const HookBlock& b : chain_blocks(pc, Chain::keyboard)) {
        const IV_CTRL& c = b.ctrl;
        // A block still holding a key event is passed over rather than overwritten, so an older
        // block may take the key.
        if (!c.enabled || has_key_event(c) || !alive(c.psp) || c.pkeytab.is_null()) continue;
        std::uint32_t table = PcMemory::linear(c.pkeytab.segment, c.pkeytab.offset);
        for (int i = 0; i < clipped(c.ktsize); ++i) {
            IV_KEY entry;
            if (!pc.load(table + static_cast<std::uint32_t>(i * sizeof(IV_KEY)), &entry)) break;
            // The search goes on after a skipped entry, so a suspended block can still match a
            // later action 3 entry for the same word.
            if (entry.word() != word || (!c.awake && entry.action != 3)) continue;
            pc.store(b.at + offsetof(IV_CTRL, key_event), entry);
            return TakenKey{b.at, c.psp, entry};
        }
    }
    return std::nullopt;
}

std::optional<DueActivation> due_activation(const PcMemory& pc, std::int32_t now, const CopyAlive& alive) {
    for (const HookBlock& b : chain_blocks(pc, Chain::timer)) {
        const IV_CTRL& c = b.ctrl;
        // offer_key does not look at no_call: a key taken meanwhile waits in key_event until the
        // flag is cleared.
        if (!c.enabled || c.no_call || !alive(c.psp)) continue;
        DueActivation due;
        due.block = b.at;
        due.psp = c.psp;
        due.event.time = now;
        // Reported even when the block is suspended; otherwise an action 3 key could never resume
        // it.
        if (has_key_event(c)) {
            due.by_key = true;
            due.event.key = c.key_event;
        }
        IV_SCHED sched;
        std::uint32_t table = 0;
        if (c.awake && time_table(pc, c, &sched, &table)) {
            for (int i = 0; i < clipped(sched.ttsize); ++i) {
                IV_TIME entry;
                if (!pc.load(table + static_cast<std::uint32_t>(i * sizeof(IV_TIME)), &entry)) break;
                if (!is_due(entry, sched, now)) continue;
                due.time_entry = i;
                due.event.time_action = entry.action;
                due.event.time_index = static_cast<std::int16_t>(i);
                // One time entry per activation, the first due in table order; a key event and a
                // time entry can share one.
                break;
            }
        }
        if (due.by_key || due.time_entry >= 0) return due;
    }
    return std::nullopt;
}

void mark_delivered(PcMemory& pc, const DueActivation& due, std::int32_t now) {
    IV_CTRL c;
    IV_SCHED sched;
    std::uint32_t table = 0;
    // The schedule is loaded again because the copy may have changed it since due_activation.
    if (due.time_entry < 0 || !still_block_of(pc, due.block, due.psp, &c) || !time_table(pc, c, &sched, &table)) return;
    std::uint32_t at = table + static_cast<std::uint32_t>(due.time_entry * sizeof(IV_TIME));
    IV_TIME entry;
    if (!pc.load(at, &entry)) return;
    if (entry.action == 2) {
        entry.ticks |= delivered_bit;
        pc.store(at, entry);
    } else if (entry.action == 1) {
        // last_periodic belongs to the schedule, not the entry, so one delivery restarts the
        // interval of every action 1 entry in the table.
        sched.last_periodic = now;
        pc.store(PcMemory::linear(c.pschedblk.segment, c.pschedblk.offset), sched);
    }
}

void finish_activation(PcMemory& pc, const DueActivation& due) {
    IV_CTRL c;
    if (!still_block_of(pc, due.block, due.psp, &c)) return;
    if (due.by_key) {
        // The action comes from the key saved in due, and only single fields are stored, so
        // whatever else the copy changed in its block during the activation survives.
        if (due.event.key.action == 2) pc.store<std::uint8_t>(due.block + offsetof(IV_CTRL, awake), 0);
        if (due.event.key.action == 3) pc.store<std::uint8_t>(due.block + offsetof(IV_CTRL, awake), 1);
        pc.store(due.block + offsetof(IV_CTRL, key_event), IV_KEY{});
    }
}

// Unlike finish_activation, leaves awake alone, since the key's action never took effect.
void cancel_key_event(PcMemory& pc, const DueActivation& due) {
    IV_CTRL c;
    if (due.by_key && still_block_of(pc, due.block, due.psp, &c)) pc.store(due.block + offsetof(IV_CTRL, key_event), IV_KEY{});
}

std::optional<std::int32_t> next_time_due(const PcMemory& pc, std::int32_t now, const CopyAlive& alive) {
    std::optional<std::int32_t> next;
    auto consider = [&](std::int32_t tick) {
        // Overdue entries become the next tick: at now 500, an entry for 300 gives 501, so the
        // result is always later than now.
        if (tick <= now) tick = now + 1;
        if (!next || tick < *next) next = tick;
    };
    for (const HookBlock& b : chain_blocks(pc, Chain::timer)) {
        const IV_CTRL& c = b.ctrl;
        IV_SCHED sched;
        std::uint32_t table = 0;
        if (!c.enabled || c.no_call || !c.awake || !alive(c.psp) || !time_table(pc, c, &sched, &table)) continue;
        for (int i = 0; i < clipped(sched.ttsize); ++i) {
            IV_TIME entry;
            if (!pc.load(table + static_cast<std::uint32_t>(i * sizeof(IV_TIME)), &entry)) break;
            if (entry.action == 2 && (entry.ticks & delivered_bit) == 0) consider(entry.ticks);
            if (entry.action == 1 && entry.ticks > 0) consider(sched.last_periodic + entry.ticks);
        }
    }
    return next;
}

// Each chain is read after the stores for the one before, so a block sitting on several chains is
// counted once.
int disable_copy(PcMemory& pc, std::uint16_t psp) {
    int changed = 0;
    for (int chain = 0; chain < 7; ++chain)
        for (const HookBlock& b : chain_blocks(pc, static_cast<Chain>(chain)))
            if (b.ctrl.psp == psp && b.ctrl.enabled) {
                pc.store<std::int16_t>(b.at + offsetof(IV_CTRL, enabled), 0);
                ++changed;
            }
    return changed;
}

bool unhook_copy(PcMemory& pc, std::uint16_t psp) {
    // Disabled first, so that blocks which cannot be unlinked below are already passed through.
    disable_copy(pc, psp);
    for (int chain = 0; chain < 7; ++chain) {
        for (int step = 0; step < chain_max_steps; ++step) {
            // Read again after each store, so stacked blocks of psp come off one by one. With
            // blocks A A B A, newest first, removing A leaves B A and the result is false.
            std::vector<HookBlock> top = chain_blocks(pc, static_cast<Chain>(chain));
            if (top.empty() || top.front().ctrl.psp != psp) break;
            pc.store(4u * iv_interrupts[chain], prev_of(top.front().ctrl, static_cast<Chain>(chain)));
        }
    }
    return !copy_hooked(pc, psp);
}

bool copy_hooked(const PcMemory& pc, std::uint16_t psp) {
    for (int chain = 0; chain < 7; ++chain)
        for (const HookBlock& b : chain_blocks(pc, static_cast<Chain>(chain)))
            if (b.ctrl.psp == psp) return true;
    return false;
}

// A day is 0x1800B0 ticks, as the BIOS counts it (about 18.2 a second), so the count stays below
// the value at which the BIOS turns it back to 0.
constexpr std::int64_t ticks_per_day = 0x1800B0;
constexpr std::int64_t ms_per_day = 86400000;

// Multiplies before dividing, in 64 bits, and rounds down: 1000 ms gives 18, and the day's last
// millisecond gives 0x1800AF.
std::int32_t ticks_at(std::int64_t ms_since_midnight) {
    return static_cast<std::int32_t>(ms_since_midnight * ticks_per_day / ms_per_day);
}

// The division rounds down and can land one tick early: tick 1 gives 54 ms, where ticks_at is
// still 0, so the loop moves on to 55.
std::int64_t tick_start_ms(std::int32_t tick) {
    // The first millisecond whose tick count is at least tick.
    std::int64_t ms = static_cast<std::int64_t>(tick) * ms_per_day / ticks_per_day;
    while (ticks_at(ms) < tick) ++ms;
    return ms;
}
