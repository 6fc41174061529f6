// The PC memory: segment:offset addressing, and the shared memory file's checks and sharing.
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

class MemoryFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("pc_memory_test." + std::to_string(getpid()));
        std::filesystem::create_directory(dir);
        path = (dir / "memory").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    std::string path;
};

TEST_F(MemoryFile, TwoMappingsShareOneMemory) {
    std::string why;
    auto made = MappedPcMemory::create(path, &why);
    ASSERT_TRUE(made) << why;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), pc_memory_size);
    EXPECT_FALSE(MappedPcMemory::create(path)) << "an existing file is never taken over";

    auto opened = MappedPcMemory::open(path, &why);
    ASSERT_TRUE(opened) << why;
    made->memory().set_word(0x2000, 0x0102, 0x4232);
    EXPECT_EQ(opened->memory().word(0x2000, 0x0102), 0x4232);

    PcMemoryLock lock(made->fd());
    EXPECT_TRUE(lock.held());
}

TEST_F(MemoryFile, OpenRefusesAFileThatIsNotPrivatePlainAndWhole) {
    ASSERT_TRUE(MappedPcMemory::create(path));
    std::string why;

    chmod(path.c_str(), 0644);
    EXPECT_FALSE(MappedPcMemory::open(path, &why));
    EXPECT_NE(why.find("0600"), std::string::npos) << why;
    chmod(path.c_str(), 0600);

    std::string link = (dir / "link").string();
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(MappedPcMemory::open(link, &why));

    ASSERT_EQ(truncate(path.c_str(), 4096), 0);
    EXPECT_FALSE(MappedPcMemory::open(path, &why));
    EXPECT_NE(why.find("size"), std::string::npos) << why;

    EXPECT_FALSE(MappedPcMemory::open((dir / "missing").string(), &why));
}

}  // namespace
