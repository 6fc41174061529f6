// The toolkit's operations on a 1 MiB array and a fake allocator: installation, the recognition
// rule, disabling and removal.
#include "platform/resident_toolkit.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/fakes/fake_resident_host.h"

namespace {

// Each test drives the toolkit's calls against a FakeHost that stands in for memory, interrupt
// vectors and the allocator. ivinstal writes a copy into a newly allocated segment and points the
// vectors chosen by b_ivmask at it; ivvecs takes a snapshot of the vectors, and ivsense follows
// that snapshot to a control block. ivdisabl puts vectors back and isremove gives the memory up.
// The mask and the installed host are shared by these calls, so a test sets the mask before the
// call that depends on it, and one that swaps in a fresh host puts the fixture's own back.
constexpr char our_ident[] = "Tangolavakt 96/02/15";
constexpr char foreign_ident[] = "Andra programmet";

using FakeHost = FakeResidentHost;

void handler(IV_EVENT*) {}

// The first two fields lie in memory as the bytes 00 78, which the install test reads back as the
// word 0x7800.
IV_KEY key_table[1] = {{0, 0x78, 1}};
IV_TIME time_table[1] = {{1, 2}};
char stack[8192];

class Toolkit : public ::testing::Test {
protected:
    void SetUp() override {
        reset_resident_toolkit();
        install_resident_services(&host);
    }
    void TearDown() override {
        // The host is a member of the fixture and is destroyed after this, so the toolkit has to
        // let go of the pointer first.
        install_resident_services(nullptr);
        reset_resident_toolkit();
    }

    // Installs a copy as a program of its own would: its own toolkit state, its own mask.
    std::int16_t install(const char* ident, std::uint16_t mask) {
        reset_resident_toolkit();
        b_ivmask = mask;
        std::int16_t result = ivinstal(handler, ident, stack, sizeof stack, key_table, 1, time_table, 1, 1);
        // The copy holds its own mask by now, in filter_mask; going back to the initial value
        // keeps it from leaking into the calls that follow.
        b_ivmask = b_ivmask_initial;
        return result;
    }
    IV_CTRL* sense(std::uint16_t mask, const char* ident = our_ident) {
        // The mask stays set after the return. IvdisablsFourResults relies on that when it calls
        // ivdisabl right after sense(63).
        b_ivmask = mask;
        IV_VECTORS vectors;
        EXPECT_EQ(ivvecs(1, &vectors), 0);
        return ivsense(&vectors, ident);
    }
    IV_CTRL* block_of(std::uint16_t segment) { return host.pc.at<IV_CTRL>(segment, copy_layout::ctrl); }
    IV_VECTORS vectors_now() {
        IV_VECTORS vectors;
        ivvecs(1, &vectors);
        return vectors;
    }
    // A valid block of our identification at segment:block, reached by vector index i.
    static void plant(PcMemory& pc, int i, std::uint16_t segment, std::uint16_t entry, std::uint16_t block) {
        pc.set_vector(iv_interrupts[i], FarPtr{entry, segment});
        // The cast lets the offset wrap inside the segment: entry 0xFFFF puts the word at 0x0001,
        // while 0xFFFD puts it at 0xFFFF, where it crosses the end.
        pc.set_word(segment, static_cast<std::uint16_t>(entry + 2), block);
        // All other fields stay zero, enabled among them, and the block is still expected to be
        // found: recognition rests on the signatures and the identification alone.
        IV_CTRL ctrl {};
        ctrl.signature = iv_signature;
        ctrl.sign2 = iv_sign2;
        std::memcpy(ctrl.ident, our_ident, 16);
        pc.put(segment, block, ctrl);
    }

    FakeHost host;
};

TEST_F(Toolkit, InstallFillsTheBlockAndPointsTheSelectedVectorsAtTheEntriesLast) {
    IV_VECTORS before = vectors_now();
    ASSERT_EQ(install(our_ident, 63), 0);
    const std::uint16_t segment = 0x2000;
    IV_CTRL* ctrl = block_of(segment);
    EXPECT_EQ(ctrl->signature, 0x3242);
    // The second signature is the bitwise complement of the first: 0x3242 ^ 0xFFFF = 0xCDBD.
    EXPECT_EQ(ctrl->sign2, 0xCDBD);
    EXPECT_EQ(std::memcmp(ctrl->ident, "Tangolavakt 96/0", 16), 0);
    EXPECT_EQ(ctrl->psp, 0x0101);
    EXPECT_EQ(ctrl->enabled, 1);
    EXPECT_TRUE(ctrl->pgate.is_null());
    // The block keeps the vectors as they stood before the installation; ivdisabl has nothing else
    // to restore them from once they point at the copy.
    EXPECT_EQ(std::memcmp(&ctrl->prev_vec, &before, sizeof before), 0);
    EXPECT_EQ(ctrl->dos_need, 1);
    EXPECT_EQ(ctrl->dkey_need, 0);
    EXPECT_EQ(ctrl->pkeytab, (FarPtr{copy_layout::key_table, segment}));
    EXPECT_EQ(ctrl->ktsize, 1);
    EXPECT_EQ(host.pc.word(segment, copy_layout::key_table), 0x7800);
    EXPECT_EQ(host.pc.word(segment, copy_layout::key_table + 2), 1);
    EXPECT_EQ(ctrl->key_event.word(), 0);
    EXPECT_EQ(ctrl->awake, 1);
    EXPECT_EQ(ctrl->filter_mask, 63);
    EXPECT_EQ(ctrl->no_call, 0);
    // The time table is two far pointers away: the control block leads to the schedule block, and
    // that one to the table.
    auto sched = host.pc.get<IV_SCHED>(ctrl->pschedblk.segment, ctrl->pschedblk.offset);
    EXPECT_EQ(sched.ttsize, 1);
    EXPECT_EQ(host.pc.get<IV_TIME>(sched.ptimetab.segment, sched.ptimetab.offset).ticks, 1);
    EXPECT_EQ(host.pc.get<IV_TIME>(sched.ptimetab.segment, sched.ptimetab.offset).action, 2);

    // Six vectors lead to entries that jump over the block's offset; 0Ch is left alone.
    IV_VECTORS after = vectors_now();
    // The seven vectors are walked as an array starting at ptimer, so their order in IV_VECTORS
    // must match that of iv_interrupts and iv_mask_bits.
    const FarPtr* now = &after.ptimer;
    const FarPtr* was = &before.ptimer;
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        // The test goes by bit and not by index because the two orders differ: the last vector,
        // 0Bh, has bit 32, while bit 64 belongs to 0Ch.
        if (iv_mask_bits[i] == 64) {
            EXPECT_EQ(now[i], was[i]);
            continue;
        }
        EXPECT_EQ(now[i].segment, segment);
        // EB 02 is a short jump over two bytes: it ends at offset + 2, skips the word there and
        // goes on at offset + 4. That word is how ivsense gets from a vector to the block.
        EXPECT_EQ(host.pc.byte(segment, now[i].offset), 0xEB);
        EXPECT_EQ(host.pc.byte(segment, now[i].offset + 1), 0x02);
        EXPECT_EQ(host.pc.word(segment, now[i].offset + 2), copy_layout::ctrl);
    }
}

TEST_F(Toolkit, EachMaskBitAsksForItsVector) {
    struct Case {
        std::uint16_t installed, sensed;
        bool found;
    };
    // Every vector selected when sensing must lead to the copy. Installed with 31 and sensed with
    // 63 fails on bit 32 alone, while installed with 63 and sensed with 31 succeeds. An empty mask
    // finds nothing.
    const Case cases[] = {
        {63, 1, true},   {63, 2, true},   {63, 4, true},  {63, 8, true},  {63, 16, true},
        {63, 32, true},  {63, 64, false}, {63, 31, true}, {63, 63, true}, {63, 127, false},
        {31, 32, false}, {31, 63, false}, {31, 31, true}, {1, 1, true},   {1, 3, false},
        {64, 64, true},  {64, 1, false},  {0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "installed " << c.installed << " sensed " << c.sensed);
        // With a new host the first copy lands in segment 0x2000 again, which the pointer
        // comparison below counts on.
        FakeHost fresh;
        install_resident_services(&fresh);
        ASSERT_EQ(install(our_ident, c.installed), 0);
        b_ivmask = c.sensed;
        IV_VECTORS vectors;
        ivvecs(1, &vectors);
        IV_CTRL* found = ivsense(&vectors, our_ident);
        EXPECT_EQ(found != nullptr, c.found);
        if (found) {
            EXPECT_EQ(found, fresh.pc.at<IV_CTRL>(0x2000, copy_layout::ctrl));
        }
        // This must happen before fresh goes out of scope, or the toolkit would keep a pointer to
        // a dead host.
        install_resident_services(&host);
    }
}

TEST_F(Toolkit, AForeignHookAboveTheCopyHidesItWhenTheMaskSelectsThatVector) {
    for (int i = 0; i < 7; ++i) {
        FakeHost fresh;
        install_resident_services(&fresh);
        ASSERT_EQ(install(our_ident, 63), 0);
        ASSERT_EQ(install(foreign_ident, iv_mask_bits[i]), 0);
        for (std::uint16_t mask : {31, 63}) {
            SCOPED_TRACE(testing::Message() << "vector " << int(iv_interrupts[i]) << " mask " << mask);
            // A hook on 0Bh has bit 32: mask 31 does not look there and still finds the copy,
            // while mask 63 does not find it. Bit 64 is in neither mask, so a hook on 0Ch hides
            // nothing.
            bool hidden = (mask & iv_mask_bits[i]) != 0;
            EXPECT_EQ(sense(mask) == nullptr, hidden);
        }
        // The foreign program is found by its own identification on its one vector.
        EXPECT_NE(sense(iv_mask_bits[i], foreign_ident), nullptr);
        install_resident_services(&host);
    }
}

TEST_F(Toolkit, AHookWithoutAControlBlockHidesTheCopyToo) {
    ASSERT_EQ(install(our_ident, 63), 0);
    host.pc.set_vector(0x0B, FarPtr{0x0000, 0x5000});  // code of a program that knows no blocks
    EXPECT_NE(sense(31), nullptr);
    EXPECT_EQ(sense(63), nullptr);
}

TEST_F(Toolkit, ABlockQualifiesOnlyWithBothSignaturesAndTheIdentification) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    // Each case spoils one byte of an otherwise valid block. Words are stored low byte first, so
    // offset 0 turns 0x42 into 0x43 and offset 3 turns the 0xCD of sign2 into 0xCC. The
    // identification fills offsets 4 to 19, and letter case counts in it.
    const Case cases[] = {
        {"signature", 0, 0x43}, {"sign2", 3, 0xCC}, {"first ident byte", 4, 't'}, {"16th ident byte", 19, '1'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost fresh;
        install_resident_services(&fresh);
        ASSERT_EQ(install(our_ident, 63), 0);
        ASSERT_NE(sense(63), nullptr);
        // The pointer leads straight into the fake memory, so the write changes the installed
        // block itself.
        reinterpret_cast<std::uint8_t*>(fresh.pc.at<IV_CTRL>(0x2000, copy_layout::ctrl))[c.offset] = c.value;
        EXPECT_EQ(sense(1), nullptr);
        install_resident_services(&host);
    }
}

TEST_F(Toolkit, SixteenCharactersOfTheIdentificationAreCompared) {
    ASSERT_EQ(install("Tangolavakt 96/0 another program", 63), 0);
    EXPECT_NE(sense(63, our_ident), nullptr);
    EXPECT_NE(sense(63, "Tangolavakt 96/0"), nullptr);
    // This text differs from the installed one in the 16th character, the last that counts.
    EXPECT_EQ(sense(63, "Tangolavakt 96/1"), nullptr);
    EXPECT_EQ(sense(63, "Tangolavakt 96/"), nullptr) << "a shorter text compares NULs past its end";
}

TEST_F(Toolkit, OffsetsAtTheEndOfTheSegmentArePassedOver) {
    struct Case {
        std::uint16_t entry, block;
        bool found;
    };
    // The limits meet the segment's end exactly: entry 0xFFFC has its word at 0xFFFE and 0xFFFF,
    // and a block at 0xFF98 has 0x10000 - 0xFF98 = 0x68 bytes left, its full size.
    const Case cases[] = {
        {0xFFFC, 0x0100, true},   // the word lies in the segment's last two bytes
        {0xFFFD, 0x0100, false},  // the word would cross the segment's end
        {0xFFFF, 0x0100, false},
        {0x0010, 0xFF98, true},   // the block ends exactly at the segment's end
        {0x0010, 0xFF99, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "entry " << c.entry << " block " << c.block);
        FakeHost fresh;
        install_resident_services(&fresh);
        // A whole valid block is there in every case (at 0xFF99 it lies across into the next
        // segment); only the limits tell the cases apart.
        plant(fresh.pc, 0, 0x3000, c.entry, c.block);
        EXPECT_EQ(sense(1) != nullptr, c.found);
        install_resident_services(&host);
    }
}

TEST_F(Toolkit, WithoutMemoryNothingIsFound) {
    host.has_memory = false;
    IV_VECTORS vectors;
    // The filler shows that ivvecs really writes null pointers and does not just leave the
    // snapshot as it was.
    for (FarPtr* p = &vectors.ptimer; p <= &vectors.pcom2; ++p) *p = FarPtr{0xAAAA, 0xAAAA};
    EXPECT_EQ(ivvecs(1, &vectors), 0);
    EXPECT_TRUE(vectors.ptimer.is_null() && vectors.pcom2.is_null());
    EXPECT_EQ(ivsense(&vectors, our_ident), nullptr);
}

TEST_F(Toolkit, IvvecsSetsOnlyTheSelectedVectorsAndKnowsTwoModes) {
    IV_VECTORS vectors = vectors_now();
    IV_VECTORS changed = vectors;
    FarPtr* p = &changed.ptimer;
    // The index serves as the offset, so each vector tells below which entry it was set from.
    for (int i = 0; i < 7; ++i) p[i] = FarPtr{static_cast<std::uint16_t>(i), 0x4000};
    b_ivmask = 2 | 32;
    EXPECT_EQ(ivvecs(0, &changed), 0);
    EXPECT_EQ(host.pc.vector(0x09), (FarPtr{1, 0x4000}));
    EXPECT_EQ(host.pc.vector(0x0B), (FarPtr{6, 0x4000}));
    EXPECT_EQ(host.pc.vector(0x08), vectors.ptimer);
    EXPECT_EQ(host.pc.vector(0x0C), vectors.pcom1);
    EXPECT_EQ(ivvecs(2, &changed), ivvecs_bad_mode);
    EXPECT_EQ(ivvecs(-1, &changed), ivvecs_bad_mode);
}

TEST_F(Toolkit, IvinstalRefusesACopyAlreadyEnabledAndChangesNothing) {
    b_ivmask = 63;
    // ivinstal is called directly here because install() resets the toolkit first, and the second
    // call would then not know of the copy.
    ASSERT_EQ(ivinstal(handler, our_ident, stack, sizeof stack, key_table, 1, time_table, 1, 1), 0);
    IV_VECTORS installed = vectors_now();
    // The hook hides the copy from a search with mask 63, yet the second ivinstal must still
    // refuse. The checks below show that it leaves both the hook and the copy's own vectors alone.
    host.pc.set_vector(0x09, FarPtr{0, 0x5000});
    EXPECT_EQ(ivinstal(handler, our_ident, stack, sizeof stack, key_table, 1, time_table, 1, 1),
              ivinstal_already_enabled);
    EXPECT_EQ(host.pc.vector(0x09), (FarPtr{0, 0x5000}));
    EXPECT_EQ(host.pc.vector(0x08), installed.ptimer);
    EXPECT_EQ(host.owners.size(), 1u) << "no second segment";
}

TEST_F(Toolkit, IvinstalThatGetsNoMemoryChangesNoVector) {
    IV_VECTORS before = vectors_now();
    host.allocate_result = 8;
    // The allocator's error code comes back unchanged as the result of ivinstal.
    EXPECT_EQ(install(our_ident, 63), 8);
    IV_VECTORS after = vectors_now();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    host.allocate_result = 0;
    EXPECT_EQ(install(our_ident, 63), 0);
    // No reset comes in between, so the copy just installed is still known to the toolkit; the
    // table that is one entry too long is what must be reported.
    EXPECT_EQ(ivinstal(handler, our_ident, stack, sizeof stack, key_table, copy_layout::key_table_max + 1, time_table,
                       1, 1),
              ivinstal_bad_table);
}

TEST_F(Toolkit, ASecondCopyGoesAboveAForeignHookAndRemovalPeelsItOff) {
    ASSERT_EQ(install(our_ident, 63), 0);
    ASSERT_EQ(install(foreign_ident, 2), 0);  // segment 0x3000, on 09h
    ASSERT_EQ(sense(31), nullptr);
    // The reset inside install() makes this a new program to the toolkit, and the foreign hook on
    // 09h keeps it from finding the first copy, so a second one goes on top.
    ASSERT_EQ(install(our_ident, 63), 0);     // segment 0x4000
    IV_CTRL* top = sense(63);
    ASSERT_EQ(top, block_of(0x4000));
    // Each saved vector names whoever was on top before: the foreign program on 09h, the first
    // copy on 08h.
    EXPECT_EQ(top->prev_vec.pkeybd.segment, 0x3000);
    EXPECT_EQ(top->prev_vec.ptimer.segment, 0x2000);

    b_ivmask = 63;
    // Disabling comes before removal so that the vectors no longer point into the segment when it
    // is given up.
    EXPECT_EQ(ivdisabl(top), 0);
    EXPECT_EQ(isremove(top->psp), 0);
    EXPECT_EQ(host.pc.vector(0x09).segment, 0x3000);
    EXPECT_EQ(sense(63), nullptr) << "the first copy stays hidden under the foreign hook";
    EXPECT_NE(sense(1), nullptr);
}

TEST_F(Toolkit, IvdisablsFourResults) {
    IV_VECTORS before = vectors_now();
    b_ivmask = 63;
    EXPECT_EQ(ivdisabl(nullptr), ivdisabl_null);

    ASSERT_EQ(install(our_ident, 63), 0);
    IV_CTRL* ctrl = sense(63);
    ASSERT_NE(ctrl, nullptr);

    // A foreign hook on 0Bh: the block is not what ivsense finds with the six vectors.
    FarPtr com2 = host.pc.vector(0x0B);
    host.pc.set_vector(0x0B, FarPtr{0, 0x5000});
    EXPECT_EQ(ivdisabl(ctrl), ivdisabl_not_found);
    EXPECT_EQ(ctrl->enabled, 1);
    host.pc.set_vector(0x0B, com2);

    EXPECT_EQ(ivdisabl(ctrl), 0);
    EXPECT_EQ(ctrl->enabled, 0);
    IV_VECTORS after = vectors_now();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

    // The vectors no longer lead to the block, so a search would fail here too; this result
    // requires that enabled is looked at before the search.
    EXPECT_EQ(ivdisabl(ctrl), ivdisabl_not_enabled);
}

TEST_F(Toolkit, IvdisablRestoresOnlyVectorsBothMasksSelect) {
    IV_VECTORS before = vectors_now();
    ASSERT_EQ(install(our_ident, 63), 0);
    // The copy took 63 and the call now works with 31, so the five vectors in both are restored
    // and 0Bh, with bit 32, still leads to the copy.
    b_ivmask = 31;
    IV_VECTORS vectors;
    ivvecs(1, &vectors);
    IV_CTRL* ctrl = ivsense(&vectors, our_ident);
    ASSERT_NE(ctrl, nullptr);
    ASSERT_EQ(ivdisabl(ctrl), 0);
    EXPECT_EQ(host.pc.vector(0x08), before.ptimer);
    EXPECT_EQ(host.pc.vector(0x0B).segment, 0x2000) << "0Bh is outside the mask 31";
}

TEST_F(Toolkit, IsremoveMmsizeAndKeepGoToTheHost) {
    ASSERT_EQ(install(our_ident, 63), 0);
    EXPECT_EQ(isremove(0x0101), 0);
    // The first call has given up what belonged to this psp, so the second finds nothing to free.
    EXPECT_EQ(isremove(0x0101), isremove_no_block);
    EXPECT_EQ(mmsize(), 0x0ABC);
    try {
        // A real keep does not come back to its caller. The fake throws instead, which lets the
        // test go on and look at the arguments.
        keep(0, mmsize());
        FAIL() << "keep returned";
    } catch (const KeepCalled& kept) {
        EXPECT_EQ(kept.status, 0);
        EXPECT_EQ(kept.paragraphs, 0x0ABC);
        EXPECT_EQ(kept.handler, &handler);
    }
}

}  // namespace
