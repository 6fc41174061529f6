// The PC memory: segment:offset addressing.
#include "pc/memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

TEST(PcMemory, SegmentAndOffsetNameOneLinearAddressAndWrapAtTheEnd) {
    std::vector<std::uint8_t> bytes(pc_memory_size);
    PcMemory memory(bytes.data());
    memory.set_word(0x1234, 0x0010, 0xBEEF);
    EXPECT_EQ(memory.word(0x1235, 0x0000), 0xBEEF);
    EXPECT_EQ(bytes[0x12350], 0xEF);
    EXPECT_EQ(bytes[0x12351], 0xBE);

    memory.set_vector(0x09, FarPtr{0x0014, 0x2000});
    EXPECT_EQ(memory.far(0, 0x24), (FarPtr{0x0014, 0x2000}));
    EXPECT_EQ(bytes[0x24], 0x14);
    EXPECT_EQ(bytes[0x27], 0x20);

    // FFFF:0010 is linear 0x100000, which a PC without A20 sees as 0; a word at the very last
    // byte goes on at the start.
    memory.set_byte(0xFFFF, 0x0010, 0x5A);
    EXPECT_EQ(bytes[0], 0x5A);
    memory.set_word(0xFFFF, 0x000F, 0x1122);
    EXPECT_EQ(bytes[pc_memory_size - 1], 0x22);
    EXPECT_EQ(bytes[0], 0x11);
    EXPECT_EQ(memory.word(0xF000, 0xFFFF), 0x1122);

    EXPECT_NE(memory.at<IV_CTRL>(0xEFFF, 0xFF98), nullptr);
    EXPECT_EQ(memory.at<IV_CTRL>(0xFFFF, 0x0000), nullptr);
}

}  // namespace
