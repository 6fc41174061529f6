// The record of the conversations in a file.
#include "platform/file_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pc/cp437.h"

FileRecorder::FileRecorder(std::string path) : path_(std::move(path)) {}

FileRecorder::~FileRecorder() {
    if (fd_ >= 0) ::close(fd_);
}

void FileRecorder::fail(const char* what, int error) {
    if (failing_) return;
    failing_ = true;
    news_ = true;
    // The notice goes to a code-page-437 screen; a file name or a translated system message in
    // UTF-8 is not.
    auto plain = [](std::string text) {
        for (char& c : text)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
        return text;
    };
    std::snprintf(problem_, sizeof problem_, "Loggfilen %s %s%s%s", plain(path_).c_str(), what, error ? ": " : "",
                  error ? plain(std::strerror(error)).c_str() : "");
}

bool FileRecorder::open_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd_ < 0) {
        fail("kan inte skrivas", errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        fail("\x84r ingen vanlig fil", 0);
        return false;
    }
    return true;
}

void FileRecorder::write_line(const char* text) {
    // The whole line in UTF-8: every byte as the glyph it shows, so a control byte from the
    // door cannot break a line in two.
    char line[4 * 512 + 3];
    std::size_t n = 0;
    // After a line the disk cut short, this one starts on a line of its own.
    if (cut_) line[n++] = '\n';
    for (const char* c = text; *c && n + 5 < sizeof line; ++c) n += cp437::to_utf8(static_cast<std::uint8_t>(*c), line + n);
    line[n++] = '\n';

    if (fd_ >= 0) {
        // Removed or replaced under us: what is written would reach nobody.
        struct stat held {}, named {};
        if (::fstat(fd_, &held) != 0 || ::stat(path_.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            failing_ = false;
            fail("togs bort; en ny skapas", 0);
            failing_ = false;  // a fault of the new file is told too
            ::close(fd_);
            fd_ = -1;
        }
    }
    if (fd_ < 0 && !open_file()) return;
    ssize_t written;
    do written = ::write(fd_, line, n);
    while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(n)) {
        failing_ = cut_ = false;
        return;
    }
    // A disk that filled: nothing of the line, or only its beginning, is in the file.
    const int error = written < 0 ? errno : ENOSPC;
    if (written > 0) cut_ = true;
    fail("kan inte skrivas", error);
}

const char* FileRecorder::take_problem() {
    if (!news_) return "";
    news_ = false;
    return problem_;
}

FileRecorder* install_file_recorder(const char* path) {
    if (!path || !*path) path = std::getenv("TAMBURO_LOG");
    if (!path || !*path) return nullptr;
    // A file-size limit (ulimit -f) reached would kill the program with SIGXFSZ; the write is
    // to fail instead, and be told like a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    static FileRecorder* recorder = nullptr;
    delete recorder;
    recorder = new FileRecorder(path);
    install_recorder(recorder);
    return recorder;
}
