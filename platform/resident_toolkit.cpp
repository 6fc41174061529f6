// The resident-program toolkit's operations, over whichever ResidentServices is installed.
#include "platform/resident_toolkit.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <ctime>

std::uint16_t b_ivmask = b_ivmask_initial;

namespace {


// This process's copy: its code segment once the host has given one, and its handler.
std::uint16_t own_segment = 0;
std::uint16_t own_psp = 0;
IvHandler own_handler = nullptr;

class MemoryLock {
public:
    MemoryLock() { current_resident_services().lock_memory(); }
    ~MemoryLock() { current_resident_services().unlock_memory(); }
    MemoryLock(const MemoryLock&) = delete;
    MemoryLock& operator=(const MemoryLock&) = delete;
};

// The seven vectors as an array, in the record's order.
FarPtr* vector_array(IV_VECTORS* vectors) { return &vectors->ptimer; }
const FarPtr* vector_array(const IV_VECTORS* vectors) { return &vectors->ptimer; }
static_assert(sizeof(IV_VECTORS) == 7 * sizeof(FarPtr));

// The 16 identification bytes a block holds for an identification text: its first 16
// characters, and NULs after a shorter text's end (never a byte past it).
void ident_bytes(const char* ident, char out[16]) {
    std::size_t length = strnlen(ident, 16);
    std::memset(out, 0, 16);
    std::memcpy(out, ident, length);
}

void read_vectors(const PcMemory& memory, IV_VECTORS* vectors) {
    FarPtr* out = vector_array(vectors);
    for (int i = 0; i < 7; ++i) out[i] = memory.vector(iv_interrupts[i]);
}

IV_CTRL* sense(const PcMemory& memory, const IV_VECTORS* vectors, const char* ident) {
    char wanted[16];
    ident_bytes(ident, wanted);
    const FarPtr* vec = vector_array(vectors);
    IV_CTRL* found = nullptr;
    std::uint16_t found_mask = 0;
    for (int i = 0; i < 7; ++i) {
        if (vec[i].offset >= 0xFFFD) continue;
        std::uint16_t block = memory.word(vec[i].segment, static_cast<std::uint16_t>(vec[i].offset + 2));
        // A 104-byte block at 0xFF99 or above would not fit below the end of the segment.
        if (block >= 0xFF99) continue;
        IV_CTRL* ctrl = memory.at<IV_CTRL>(vec[i].segment, block);
        if (!ctrl || ctrl->signature != iv_signature || ctrl->sign2 != iv_sign2 ||
            std::memcmp(ctrl->ident, wanted, 16) != 0)
            continue;
        if (!found) found = ctrl;
        if (ctrl == found) found_mask |= iv_mask_bits[i];
    }
    return found && (found_mask & b_ivmask) == b_ivmask ? found : nullptr;
}

// BIOS ticks since local midnight (1193180 / 65536 a second).
std::int32_t ticks_since_midnight() {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local {};
    localtime_r(&now.tv_sec, &local);
    double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + now.tv_nsec / 1e9;
    return static_cast<std::int32_t>(seconds * 1193180.0 / 65536.0);
}

void fill_copy(PcMemory& memory, std::uint16_t segment, std::uint16_t psp, const char* ident, IV_KEY* keytab,
               std::int16_t key_entries, IV_TIME* timetab, std::int16_t time_entries, std::uint16_t options) {
    using namespace copy_layout;
    for (int i = 0; i < 7; ++i) {
        // jmp short +2, over the word that holds the control block's offset
        const std::uint8_t entry[4] = {0xEB, 0x02, ctrl & 0xFF, ctrl >> 8};
        memory.write(segment, static_cast<std::uint16_t>(entries + 4 * i), entry, sizeof entry);
    }
    memory.write(segment, key_table, keytab, sizeof(IV_KEY) * key_entries);
    memory.write(segment, time_table, timetab, sizeof(IV_TIME) * time_entries);
    IV_SCHED sched_block;
    sched_block.ptimetab = FarPtr{time_table, segment};
    sched_block.ttsize = time_entries;
    sched_block.last_periodic = ticks_since_midnight();
    memory.put(segment, sched, sched_block);

    IV_CTRL* block = memory.at<IV_CTRL>(segment, ctrl);
    std::int16_t enabled = block->enabled;  // set already by the caller's test
    *block = IV_CTRL{};
    block->enabled = enabled;
    block->psp = psp;
    read_vectors(memory, &block->prev_vec);
    block->dos_need = (options & 3) != 0;
    block->dkey_need = (options & 2) != 0;
    block->pkeytab = FarPtr{key_table, segment};
    block->ktsize = key_entries;
    block->awake = 1;
    block->pschedblk = FarPtr{sched, segment};
    block->filter_mask = b_ivmask;
    block->kb_ext = 1;
    ident_bytes(ident, block->ident);
    block->sign2 = iv_sign2;
    block->signature = iv_signature;
}

}  // namespace

std::int16_t ivvecs(std::int16_t mode, IV_VECTORS* vectors) {
    if (mode != 0 && mode != 1) return ivvecs_bad_mode;
    PcMemory* memory = current_resident_services().memory();
    if (!memory) {
        if (mode == 1) *vectors = IV_VECTORS{};
        return 0;
    }
    MemoryLock lock;
    if (mode == 1) {
        read_vectors(*memory, vectors);
    } else {
        const FarPtr* vec = vector_array(vectors);
        for (int i = 0; i < 7; ++i)
            if (b_ivmask & iv_mask_bits[i]) memory->set_vector(iv_interrupts[i], vec[i]);
    }
    return 0;
}

IV_CTRL* ivsense(const IV_VECTORS* vectors, const char* ident) {
    PcMemory* memory = current_resident_services().memory();
    if (!memory || !vectors || !ident) return nullptr;
    MemoryLock lock;
    return sense(*memory, vectors, ident);
}

std::int16_t ivinstal(IvHandler handler, const char* ident, void* stack, std::uint16_t stack_size, IV_KEY* keytab,
                      std::int16_t key_entries, IV_TIME* timetab, std::int16_t time_entries,
                      std::uint16_t options) {
    // The handler runs on the copy's own stack; the buffer is checked, not switched to.
    (void)stack;
    (void)stack_size;
    if (!handler || !ident || key_entries < 0 || key_entries > copy_layout::key_table_max || time_entries < 0 ||
        time_entries > copy_layout::time_table_max || (key_entries > 0 && !keytab) || (time_entries > 0 && !timetab))
        return ivinstal_bad_table;

    ResidentServices& services = current_resident_services();
    if (own_segment == 0) {
        std::uint16_t psp = 0, segment = 0;
        if (std::uint16_t result = services.allocate(&psp, &segment); result != 0)
            return static_cast<std::int16_t>(result);
        own_segment = segment;
        own_psp = psp;
    }
    PcMemory* memory = services.memory();
    if (!memory) return 8;

    IV_CTRL* block = memory->at<IV_CTRL>(own_segment, copy_layout::ctrl);
    {
        MemoryLock lock;
        if (block->enabled) return ivinstal_already_enabled;
        block->enabled = 1;
        fill_copy(*memory, own_segment, own_psp, ident, keytab, key_entries, timetab, time_entries, options);
        own_handler = handler;
    }
    // Before any vector leads to it, and outside the lock (the copy is another process): a run
    // that reports its installation has a copy that runs.
    if (std::uint16_t result = services.start_copy(handler); result != 0) {
        // The services may have ended the session this run started, and its memory with it.
        own_handler = nullptr;
        if (PcMemory* still = services.memory()) {
            MemoryLock lock;
            still->at<IV_CTRL>(own_segment, copy_layout::ctrl)->enabled = 0;
        }
        return static_cast<std::int16_t>(result);
    }
    MemoryLock lock;
    // Last, so nothing leads to the copy before its block is whole.
    for (int i = 0; i < 7; ++i)
        if (b_ivmask & iv_mask_bits[i])
            memory->set_vector(iv_interrupts[i],
                               FarPtr{static_cast<std::uint16_t>(copy_layout::entries + 4 * i), own_segment});
    return 0;
}

std::int16_t ivdisabl(IV_CTRL* ctrl) {
    if (!ctrl) return ivdisabl_null;
    PcMemory* memory = current_resident_services().memory();
    if (!memory) return ivdisabl_not_found;
    MemoryLock lock;
    if (ctrl->enabled == 0) return ivdisabl_not_enabled;
    char ident[17] = {};
    std::memcpy(ident, ctrl->ident, 16);
    IV_VECTORS now;
    read_vectors(*memory, &now);
    if (sense(*memory, &now, ident) != ctrl) return ivdisabl_not_found;
    ctrl->enabled = 0;
    const FarPtr* previous = vector_array(&ctrl->prev_vec);
    for (int i = 0; i < 7; ++i)
        if (b_ivmask & ctrl->filter_mask & iv_mask_bits[i]) memory->set_vector(iv_interrupts[i], previous[i]);
    return 0;
}

std::uint16_t isremove(std::uint16_t psp) { return current_resident_services().release(psp); }

std::uint16_t mmsize() { return current_resident_services().program_paragraphs(); }

void keep(std::uint8_t status, std::uint16_t paragraphs) {
    current_resident_services().keep(status, paragraphs, own_handler);
    std::abort();  // an implementation that returned from keep
}

IvHandler installed_handler() { return own_handler; }

void reset_resident_toolkit() {
    own_segment = 0;
    own_psp = 0;
    own_handler = nullptr;
    b_ivmask = b_ivmask_initial;
}
