// A host for the resident toolkit in the test's own process: 1 MiB of PC memory in an array with
// the host's entries in the vectors, an allocator that hands out psps and segments, and a keep
// that throws instead of leaving the process.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "pc/memory.h"
#include "platform/resident_toolkit.h"

struct KeepCalled {
    std::uint8_t status;
    std::uint16_t paragraphs;
    IvHandler handler;
};

class FakeResidentHost : public ResidentServices {
public:
    FakeResidentHost() : bytes(pc_memory_size), pc(bytes.data()) {
        // The host's own entries, in its BIOS segment, with no control block behind them.
        for (int i = 0; i < 7; ++i) {
            std::uint16_t offset = static_cast<std::uint16_t>(0x0100 + 16 * i);
            pc.set_byte(pc_bios_segment, offset, 0xCF);
            pc.set_vector(iv_interrupts[i], FarPtr{offset, pc_bios_segment});
        }
    }
    PcMemory* memory() override { return has_memory ? &pc : nullptr; }
    void lock_memory() override {
        EXPECT_FALSE(locked) << "the memory lock is never taken twice";
        locked = true;
    }
    void unlock_memory() override { locked = false; }
    std::uint16_t allocate(std::uint16_t* psp, std::uint16_t* segment) override {
        if (allocate_result != 0) return allocate_result;
        *psp = next_psp++;
        *segment = next_segment;
        next_segment = static_cast<std::uint16_t>(next_segment + pc_copy_segment_size_paragraphs);
        owners.insert(*psp);
        return 0;
    }
    std::uint16_t release(std::uint16_t psp) override { return owners.erase(psp) ? 0 : isremove_no_block; }
    std::uint16_t program_paragraphs() override { return 0x0ABC; }
    std::uint16_t start_copy(IvHandler handler) override {
        started_handler = handler;
        return start_copy_result;
    }
    [[noreturn]] void keep(std::uint8_t status, std::uint16_t paragraphs, IvHandler handler) override {
        throw KeepCalled{status, paragraphs, handler};
    }

    std::vector<std::uint8_t> bytes;
    PcMemory pc;
    bool has_memory = true;
    bool locked = false;
    std::uint16_t allocate_result = 0;
    std::uint16_t start_copy_result = 0;
    IvHandler started_handler = nullptr;
    std::uint16_t next_psp = 0x0101;
    std::uint16_t next_segment = 0x2000;
    std::set<std::uint16_t> owners;
};
