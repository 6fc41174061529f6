// The record of the conversations in a file: $TAMBURO_LOG (or tamburo2 --log), in UTF-8.
#pragma once

#include <string>

#include "platform/record.h"

// Appends each line with one write(2) of the whole line, so a line is never mixed with another
// program's nor cut by a kill. The file is created private to the user (0600); an existing file
// keeps its mode. A file that cannot be written is reported once (take_problem) and tried again
// with each line: a disk that had filled may have room again. A file that was removed or
// replaced while in use is opened anew under its name, and that is reported too.
class FileRecorder : public Recorder {
public:
    explicit FileRecorder(std::string path);
    ~FileRecorder() override;
    FileRecorder(const FileRecorder&) = delete;
    FileRecorder& operator=(const FileRecorder&) = delete;

    void write_line(const char* text) override;
    const char* take_problem() override;

private:
    bool open_file();
    void fail(const char* what, int error);

    std::string path_;
    int fd_ = -1;
    bool failing_ = false;  // reported, and not written since
    bool news_ = false;
    bool cut_ = false;      // the last line went only in part
    char problem_[320] = {};
};

// The recorder $TAMBURO_LOG asks for (or `path`, when given), installed; nullptr when none is.
FileRecorder* install_file_recorder(const char* path = nullptr);
