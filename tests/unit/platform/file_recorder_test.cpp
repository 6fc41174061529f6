// The record's file: private, whole lines in UTF-8, and a file that cannot be written told once.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file_recorder.h"
#include "tests/fakes/fakes.h"

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& file) {
    std::stringstream s;
    s << std::ifstream(file).rdbuf();
    return s.str();
}

TEST(FileRecorder, AppendsWholeLinesInUtf8ToAPrivateFile) {
    ScratchDir dir;
    const fs::path file = dir.path() / "samtal.log";
    std::ofstream(file) << "earlier\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    {
        FileRecorder record(file.string());
        // A control byte from the door shows as its glyph: it cannot end the line.
        record.write_line("bes\x94kare: h\x84j\nnu\x01");
        record.write_line("slut");
        EXPECT_STREQ(record.take_problem(), "");
    }
    EXPECT_EQ(contents(file), "earlier\nbes\xc3\xb6kare: h\xc3\xa4j\xe2\x97\x99nu\xe2\x98\xba\nslut\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";

    const fs::path fresh = dir.path() / "ny.log";
    FileRecorder(fresh.string()).write_line("start");
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileRecorder, AFileThatCannotBeWrittenIsToldOnceUntilItCanAgain) {
    ScratchDir dir;
    struct Case {
        const char* what;
        fs::path path;
        const char* told;
    };
    fs::create_directory(dir.path() / "katalog");
    for (const Case& c : {Case{"a directory", dir.path() / "katalog", "kan inte skrivas"},
                          Case{"no such directory", dir.path() / "saknas" / "samtal.log", "kan inte skrivas"},
                          Case{"a device", "/dev/null", "\x84r ingen vanlig fil"}}) {
        SCOPED_TRACE(c.what);
        FileRecorder record(c.path.string());
        record.write_line("ett");
        EXPECT_NE(std::string(record.take_problem()).find(c.told), std::string::npos);
        record.write_line("tv\x86");
        EXPECT_STREQ(record.take_problem(), "");
    }
}

// A full disk, as a file-size limit gives it: the line that does not fit is not written, the
// fault is told, and the file takes lines again once there is room.
TEST(FileRecorder, AFullDiskIsToldAndLinesGoOnWhenThereIsRoom) {
    ScratchDir dir;
    const fs::path file = dir.path() / "samtal.log";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{12, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        FileRecorder record(file.string());
        record.write_line("ett");        // 4 bytes
        record.write_line("tv\x86");     // 5 bytes: 9
        record.write_line("tre och fyra");  // does not fit
        if (std::string(record.take_problem()).find("kan inte skrivas") == std::string::npos) _exit(11);
        limit.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &limit);
        record.write_line("fem");
        if (*record.take_problem()) _exit(12);
        record.write_line("sex");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The cut line ends where the limit cut it, with a line end of its own.
    const std::string text = contents(file);
    EXPECT_TRUE(text.starts_with("ett\ntv\xc3\xa5\n")) << text;
    EXPECT_TRUE(text.ends_with("\nfem\nsex\n")) << text;
}

}  // namespace
