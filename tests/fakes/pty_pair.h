// Real ptys for the tests of code that runs on a serial line or a terminal: the test holds the
// master and plays the door unit or the user; the code under test has the slave.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_pty {

using steady = std::chrono::steady_clock;

inline long ms_since(steady::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
}

// The far end of the line: the master of a pty pair; `slave` names the device the code opens.
struct Pty {
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        slave = ::ptsname(master);
    }
    ~Pty() { hang_up(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // The far end goes away: the slave side sees a hang-up.
    void hang_up() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the code put on the line, up to `count` bytes or until the time is up.
    std::string receive(std::size_t count, int within_ms) {
        std::string got;
        auto start = steady::now();
        while (got.size() < count) {
            int left = within_ms - static_cast<int>(ms_since(start));
            if (left <= 0) break;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(master, buffer, std::min(sizeof buffer, count - got.size()));
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    int master = -1;
    std::string slave;
};

// A device name that is a link to a pty slave, so a test can take "the same device" away and
// bring it back on a new pty; the link's directory goes with the object.
struct DeviceLink {
    explicit DeviceLink(const std::string& slave) {
        char dir_template[] = "/tmp/line-test-XXXXXX";
        if (::mkdtemp(dir_template) == nullptr) std::abort();
        dir = dir_template;
        path = dir / "door";
        point_to(slave);
    }
    ~DeviceLink() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    void point_to(const std::string& slave) { std::filesystem::create_symlink(slave, path); }
    void remove() { std::filesystem::remove(path); }

    std::filesystem::path dir, path;
};

}  // namespace test_pty
