// The reader of the program's output: a thread of its own beside the session host's loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct pollfd;

// The program's output is read by a thread of its own, so that draining the pty never waits on
// the loop's writing to the terminal (each pty passes a few KiB at a time: the two hops of the
// relay run side by side instead of in turns). The loop takes what it gathered when `ready`
// is readable, and says through `allow` whether it may read on (not during an activation, nor
// while the terminal's backlog is full); nothing is dropped.
// While the loop waits in poll with nothing of its own for the terminal, it lends the terminal
// to the thread, which writes a small read there at once: a key's echo then goes out without
// waiting for the loop to wake, and the loop only feeds the model. What the terminal did not
// take stays for the loop to write, and the thread writes no more until the loop has taken it.
class OutputReader {
public:
    explicit OutputReader(int master);
    ~OutputReader();
    // Its two event counters and its thread; false, with the reason, when one cannot be had.
    bool start(std::string* why);
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;
    // The thread ends; what it read stays to be taken.
    void stop() {
        if (!thread_.joinable()) return;
        stopping_ = true;
        poke(nudge_);
        thread_.join();
    }
    int ready_fd() const { return ready_; }
    // Whether the thread may read; it looks again at once.
    void allow(bool yes) {
        if (allowed_.exchange(yes) != yes) poke(nudge_);
    }
    // Keys went to the program: its echo is looked for without sleeping for a while, since
    // waking the thread from its sleep costs more than the echo's whole way through the pty.
    void expect_echo() {
        echo_watch_.store(true, std::memory_order_relaxed);
        poke(nudge_);
    }
    // The terminal the thread may write to (-1: none). Once this returns with -1, the thread
    // writes nothing more there until it is lent again.
    void lend_terminal(int fd) {
        if (fd == lent_ && fd < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        lent_ = fd;
    }
    // What was read since the last take (appended to `out`), of which the first `shown` bytes
    // are on the terminal already; false once the pty has no slave left and everything before
    // that was taken.
    bool take(std::string& out, std::size_t& shown) {
        std::uint64_t count;
        (void)!::read(ready_, &count, sizeof count);
        bool was_full;
        bool open;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            was_full = inbox_.size() >= inbox_max;
            out.append(inbox_);
            shown = shown_;
            inbox_.clear();
            shown_ = 0;
            open = !closed_;
        }
        if (was_full) poke(nudge_);
        return open;
    }

private:
    static constexpr std::size_t inbox_max = 256 * 1024;
    // A read this small (an echo, a prompt) is written by the thread itself; more, a busy
    // program's output, goes to the loop, so that reading the pty and writing the terminal run
    // side by side.
    static constexpr std::size_t direct_max = 1024;
    // How much the thread wrote to the terminal before it wakes the loop to feed the model.
    static constexpr std::size_t model_lag_max = 16 * 1024;
    static constexpr std::size_t buf_size = 64 * 1024;
    static void poke(int fd) {
        std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    void run();
    // Sleeps until the pty (while `reading`) or the nudge has something; their events in p[0]
    // and p[1]. An epoll set, not poll: woken by a nudge, poll would look at the pty again,
    // and a pty's look waits for the kernel's worker when bytes are on their way (a key's
    // echo, often, just after the loop wrote the key and nudged): the thread would go back to
    // sleep there instead of watching for the echo.
    bool wait(bool reading, pollfd* p);

    // Looks at the pty without sleeping until output comes, the watch is over, or the loop
    // stops the thread or its reading; the events found. It asks how much is there rather
    // than poll: a pty's poll (and read) with nothing there waits for the kernel's worker that
    // moves written bytes across, and waking from that wait is what the watch is to spare.
    short watch_for_echo();
    static constexpr std::chrono::microseconds echo_watch{400};

    // While a program's output streams, whether more comes within a moment, looked for without
    // sleeping: a read that finds the pty empty sleeps until the kernel's worker has brought the
    // next bytes, and waking from that sleep costs more than the worker takes. It asks the
    // second epoll set, which the worker's delivery marks, rather than FIONREAD, which takes the
    // lock the worker needs to deliver. False once the stream has paused for `stream_watch`,
    // or the loop stops the thread or its reading: the thread sleeps in its wait again.
    bool stream_goes_on();
    static constexpr std::chrono::microseconds stream_watch{25};

    int master_;
    int ready_ = -1, nudge_ = -1, epoll_ = -1;
    int arrivals_ = -1;  // the pty alone, edge-triggered: a delivery since the last look
    bool watching_master_ = false;  // the pty's place in the epoll set asks for input
    std::atomic<bool> echo_watch_{false};
    std::atomic<bool> allowed_{false}, stopping_{false};
    std::mutex mutex_;
    std::string inbox_;
    std::size_t shown_ = 0;  // the first bytes of the inbox that the thread wrote to the terminal
    int lent_ = -1;          // written by the loop under the lock; read by the thread under it
    bool closed_ = false;
    std::unique_ptr<char[]> buf_{new char[buf_size]};
    std::thread thread_;
};
