// The output reader's thread.
#include "host/output_reader.h"

#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

OutputReader::OutputReader(int master) : master_(master) {}
OutputReader::~OutputReader() {
    stop();
    if (ready_ >= 0) ::close(ready_);
    if (nudge_ >= 0) ::close(nudge_);
    if (epoll_ >= 0) ::close(epoll_);
    if (arrivals_ >= 0) ::close(arrivals_);
}

bool OutputReader::start(std::string* why) {
    ready_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ready_ >= 0) nudge_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ready_ < 0 || nudge_ < 0) {
        *why = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event master{}, nudged{};
    master.data.u32 = 0;  // the pty, watched once reading is allowed
    nudged.events = EPOLLIN;
    nudged.data.u32 = 1;
    if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, master_, &master) != 0 ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, nudge_, &nudged) != 0) {
        *why = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    arrivals_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event arrived{};
    arrived.events = EPOLLIN | EPOLLET;
    if (arrivals_ < 0 || ::epoll_ctl(arrivals_, EPOLL_CTL_ADD, master_, &arrived) != 0) {
        *why = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        *why = std::string("the output thread: ") + e.what();
        return false;
    }
    return true;
}

void OutputReader::run() {
    char* buf = buf_.get();
    while (!stopping_) {
        bool room;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            room = inbox_.size() < inbox_max;
        }
        bool reading = allowed_ && room;
        pollfd p[2] = {{master_, 0, 0}, {nudge_, 0, 0}};
        if (!wait(reading, p)) continue;
        if (p[1].revents) {
            std::uint64_t count;
            (void)!::read(nudge_, &count, sizeof count);
        }
        bool watched = false;
        if (echo_watch_.exchange(false) && reading && !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            p[0].revents = watch_for_echo();
            watched = true;
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::size_t got = 0;
        bool gone = false, tell = true;
        while (got < buf_size) {
            ssize_t n = ::read(master_, buf + got, buf_size - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                // An echo the watch saw arrive goes out at once, not after one more read to learn
                // that nothing followed it; anything that did is read on the next wait.
                if (watched && got <= direct_max) break;
                // A program's stream: the kernel's worker brings the next few KiB in a moment.
                if (got > direct_max && !stream_goes_on()) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                if (got > direct_max && stream_goes_on()) continue;
                break;
            }
            gone = true;  // EIO: no slave left
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::size_t written = 0;
            if (lent_ >= 0 && shown_ == inbox_.size() && got <= direct_max) {
                while (written < got) {
                    ssize_t n = ::write(lent_, buf + written, got - written);
                    if (n > 0) written += static_cast<std::size_t>(n);
                    else if (!(n < 0 && errno == EINTR)) break;  // full or gone: the loop sees to it
                }
            }
            inbox_.append(buf, got);
            shown_ += written;
            if (gone) closed_ = true;
            // What is on the terminal already only has to reach the model before the model
            // is looked at (the loop takes it then): the loop is not woken for a small echo.
            tell = written < got || inbox_.size() >= model_lag_max || gone;
        }
        if (tell) poke(ready_);
        if (gone) return;
    }
}

bool OutputReader::wait(bool reading, pollfd* p) {
    if (reading != watching_master_) {
        epoll_event e{};
        e.events = reading ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
        e.data.u32 = 0;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, master_, &e);
        watching_master_ = reading;
    }
    epoll_event got[2];
    int n = ::epoll_wait(epoll_, got, 2, -1);
    if (n < 0) return false;
    for (int i = 0; i < n; ++i) p[got[i].data.u32].revents = static_cast<short>(got[i].events);
    return true;
}

short OutputReader::watch_for_echo() {
    const auto until = std::chrono::steady_clock::now() + echo_watch;
    do {
        int there = 0;
        if (::ioctl(master_, FIONREAD, &there) != 0 || there > 0) return POLLIN;
        // What the loop's nudges during a watch can ask for, looked at without a syscall: a
        // nudge left unread wakes the thread's next wait at once.
        if (stopping_.load(std::memory_order_relaxed) || !allowed_.load(std::memory_order_relaxed)) return 0;
        // On a busy machine the echo's own way (the program, the kernel's worker) may be
        // waiting for this CPU.
        ::sched_yield();
    } while (std::chrono::steady_clock::now() < until);
    return 0;
}

bool OutputReader::stream_goes_on() {
    const auto until = std::chrono::steady_clock::now() + stream_watch;
    do {
        epoll_event e;
        if (::epoll_wait(arrivals_, &e, 1, 0) != 0) return true;
        if (stopping_.load(std::memory_order_relaxed) || !allowed_.load(std::memory_order_relaxed)) return false;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}
