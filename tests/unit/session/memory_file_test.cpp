// The session's memory file: its checks, its sharing and its lock.
#include "session/memory_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// The process id in the directory name keeps test runs in parallel apart. SetUp only names the
// memory file; each test creates it, since create() refuses a path that exists.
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
    // Written through one mapping and read through the other, without any flush between them.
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
    // The right mode is put back so that the next refusal can only come from the link, which
    // points to a file that open() would otherwise accept.
    chmod(path.c_str(), 0600);

    std::string link = (dir / "link").string();
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(MappedPcMemory::open(link, &why));

    // The mode is still 0600 and the path is the plain file again, so only the length is wrong:
    // 4096 bytes instead of pc_memory_size.
    ASSERT_EQ(truncate(path.c_str(), 4096), 0);
    EXPECT_FALSE(MappedPcMemory::open(path, &why));
    EXPECT_NE(why.find("size"), std::string::npos) << why;

    EXPECT_FALSE(MappedPcMemory::open((dir / "missing").string(), &why));
}

}  // namespace
