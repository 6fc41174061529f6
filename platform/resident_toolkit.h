// The resident-program toolkit: the operations a resident program calls to install itself, find
// an installed copy again and remove it, over the PC memory and the services of its host.
#pragma once

#include <cstdint>

#include "pc/memory.h"
#include "pc/records.h"

// The vector mask: which of the seven vectors the operations work on (bits of iv_mask_bits).
extern std::uint16_t b_ivmask;
inline constexpr std::uint16_t b_ivmask_initial = 31;

// The routine a resident copy runs for each activation.
using IvHandler = void (*)(IV_EVENT* event);

// What the operations need of the machine they run on: the PC memory and the host's memory
// services. One implementation talks to a session host (posix_resident_services.h); unit tests
// put an array and a fake allocator in its place.
class ResidentServices {
public:
    virtual ~ResidentServices() = default;

    // The PC memory, or nullptr where there is none (a run outside any session).
    virtual PcMemory* memory() = 0;
    // Held around every change made of several stores, and around a read that must see one
    // change whole; nested use is not needed.
    virtual void lock_memory() = 0;
    virtual void unlock_memory() = 0;

    // A program segment and a 64 KiB code segment for this process's resident copy. Returns 0,
    // or a DOS-style error code (8: no memory to be had). May start a host where none runs.
    virtual std::uint16_t allocate(std::uint16_t* psp, std::uint16_t* segment) = 0;
    // Releases every memory block the psp owns and ends that copy: isremove's result.
    virtual std::uint16_t release(std::uint16_t psp) = 0;
    // Size of this program's memory in paragraphs; 0 when it cannot be told.
    virtual std::uint16_t program_paragraphs() = 0;
    // Starts the copy that stays resident, running handler for each activation, while this run
    // goes on to its end: 0, or a DOS-style error code (8) when it cannot run. ivinstal calls it
    // before it points any vector at the copy, so an installation that reports success has a
    // copy behind it.
    virtual std::uint16_t start_copy(IvHandler handler) = 0;
    // Ends the run with status and leaves the copy resident (started here if start_copy was not
    // called).
    [[noreturn]] virtual void keep(std::uint8_t status, std::uint16_t paragraphs, IvHandler handler) = 0;
};

void install_resident_services(ResidentServices* services);
ResidentServices& current_resident_services();

// The layout of a copy's code segment: the seven entry points (a short jump over the control
// block's offset), then the control block, the key table, the dispatcher block and the time table.
namespace copy_layout {
inline constexpr std::uint16_t entries = 0x0010;  // entry i at entries + 4 * i
inline constexpr std::uint16_t ctrl = 0x0100;
inline constexpr std::uint16_t key_table = 0x0200;
inline constexpr std::uint16_t sched = 0x0280;
inline constexpr std::uint16_t time_table = 0x0300;
inline constexpr int key_table_max = (sched - key_table) / sizeof(IV_KEY);
inline constexpr int time_table_max = (0x1000 - time_table) / sizeof(IV_TIME);
}  // namespace copy_layout

// ivvecs results.
inline constexpr std::int16_t ivvecs_bad_mode = 4;
// ivinstal results beside 0; allocation failures pass the host's code through (8).
inline constexpr std::int16_t ivinstal_already_enabled = 5;
inline constexpr std::int16_t ivinstal_bad_table = 13;
// ivdisabl results.
inline constexpr std::int16_t ivdisabl_not_enabled = 1;
inline constexpr std::int16_t ivdisabl_not_found = 2;
inline constexpr std::int16_t ivdisabl_null = 3;
// isremove: no block belongs to the psp.
inline constexpr std::uint16_t isremove_no_block = 9;

// Mode 1 reads all seven vectors into *vectors; mode 0 sets those b_ivmask selects from it.
// 0, or 4 for another mode. Without PC memory mode 1 gives seven null vectors.
std::int16_t ivvecs(std::int16_t mode, IV_VECTORS* vectors);
// The installed copy whose first 16 identification characters are ident's and to which every
// vector b_ivmask selects still leads; nullptr when there is none.
IV_CTRL* ivsense(const IV_VECTORS* vectors, const char* ident);
// Installs this process's copy: fills its control block, starts the copy, and last points the
// vectors b_ivmask selects at its entries. 0, 5 when this copy is already enabled, or a failure
// code (8 when the copy cannot run; its block is then disabled again and no vector leads to it).
std::int16_t ivinstal(IvHandler handler, const char* ident, void* stack, std::uint16_t stack_size,
                      IV_KEY* keytab, std::int16_t key_entries, IV_TIME* timetab, std::int16_t time_entries,
                      std::uint16_t options);
// Disables a copy found by ivsense and sets its vectors back: 0, 1 not enabled, 2 not the copy
// ivsense finds with the block's own ident, 3 null.
std::int16_t ivdisabl(IV_CTRL* ctrl);
// Releases every memory block owned by psp: 0, 9 none belongs to it, or the first failure's code.
std::uint16_t isremove(std::uint16_t psp);
// Paragraphs to keep resident; 0 when unknown.
std::uint16_t mmsize();
// Ends the run with status and stays resident. Does not return.
[[noreturn]] void keep(std::uint8_t status, std::uint16_t paragraphs);

// The handler ivinstal was given in this process (for the copy's side), nullptr before.
IvHandler installed_handler();
// Forgets this process's copy, so a test can install afresh.
void reset_resident_toolkit();
