#pragma once

#include <string>

namespace door {

// The line: a pty master, whose slave the program at the other end opens, or a serial device.
// Like a real line, a pty keeps nothing for a program that is not there: the slave is not held
// open here, so the master hangs up while no program holds it, and what the program left unread
// is dropped when it goes.
class Line {
public:
    bool open_pty();

    // Whether a program holds the line: on a pty, whether anybody has the slave open (the master
    // hangs up while nobody has); a device is taken as held.
    bool held() const;

    // What the program that went did not read: gone with it.
    void drop_unread();

    bool open_device(const std::string& path, unsigned baud);
    bool reopen_device();
    void drop();

    ~Line() { drop(); }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    bool is_device() const { return !pty_; }

private:
    bool nonblocking();
    bool fail(const std::string& what);

    int fd_ = -1;
    bool pty_ = false;
    unsigned baud_ = 0;
    std::string path_;
    std::string error_;
};

}  // namespace door
