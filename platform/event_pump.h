// The POSIX platform's one poll() loop: the keyboard and the serial ports are serviced from it,
// inside the library operations and during delay(), so nothing runs in the background.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>

// The time the pump goes by and the one call in which it waits for it to pass, behind a seam so
// that tests move time themselves instead of sleeping.
class PumpClock {
public:
    virtual ~PumpClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // As poll(2): waits at most timeout_ms (-1: without limit) for one of the descriptors.
    virtual int poll(pollfd* fds, nfds_t count, int timeout_ms) = 0;
};

// The steady clock and the real poll().
PumpClock& system_pump_clock();

// Something with a file descriptor to watch: the keyboard, an open serial port.
class PumpSource {
public:
    virtual ~PumpSource() = default;
    // The descriptor to poll now, or -1 (a closed port waiting to be reopened, say).
    virtual int fd() const = 0;
    // POLLIN and/or POLLOUT, as wanted right now (POLLOUT only while output waits, say).
    virtual short events() const = 0;
    // poll() reported revents on fd(); read or write without blocking.
    virtual void ready(short revents) = 0;
    // Milliseconds until the source wants tick() called whatever happens (a lone ESC timing out,
    // a reopen attempt); -1 for never.
    virtual int due_in_ms() const { return -1; }
    virtual void tick() {}
    // True when something the program would read is waiting (a decoded key, a received byte).
    virtual bool has_input() const = 0;
    // True while output gathered by this pass waits to be written (see send_pending).
    virtual bool output_pending() const { return false; }
    // The polling loop is beginning a new pass (see EventPump::next_pass).
    virtual void next_pass() {}
    // Output gathered without being written (a pass's bytes to the door unit) goes now: the pump
    // is about to wait, and what was queued before a pause or an idle wait must be on its way.
    virtual void send_pending() {}
    // True while the source has something that should end a pause at once (the operator asking
    // to end the program): delay() then returns early.
    virtual bool cuts_pauses() const { return false; }
};

class EventPump {
public:
    static constexpr int max_sources = 8;

    explicit EventPump(PumpClock& clock = system_pump_clock()) : clock_(&clock) {}

    void add(PumpSource* source);
    void remove(PumpSource* source);

    // One poll() without waiting: every ready source is serviced once, due ticks run. Within
    // half a millisecond of a poll() that found nothing ready, or of a wait that a ready source
    // ended, it does nothing; after an idle wait that a ready source ended, until the pass has
    // answered it (wake_answered) or is over.
    void service();
    // poll() has looked at every source within the last half millisecond (or for the pass that
    // answers the idle wait's wake), and what it found has been serviced.
    bool looked_lately() const;
    // Services sources until `milliseconds` have passed (delay), or until a source cuts the
    // pause short (see PumpSource::cuts_pauses).
    void run_for(unsigned milliseconds);
    // Returns as soon as a source has input, or `stop(context)` holds, or after at most
    // `milliseconds` (-1: no limit; due ticks still run). The idle wait.
    void wait_for_input(int milliseconds, bool (*stop)(const void*) = nullptr, const void* context = nullptr);
    // Called where the program's polling loop begins each pass (the serial library's queue-size
    // poll), so a source can hand on input it held back while the last pass was busy.
    void next_pass();
    // The pass that the idle wait woke for has written what the other side waits for: the look
    // that ended the wait stands no longer (see poll_once).
    void wake_answered();

    // True inside wait_for_input: the program's loop is between two of its steps, with nothing
    // of its own under way (a source may then do what must not fall inside a step).
    bool in_idle_wait() const { return in_idle_wait_; }

    // A descriptor that signal handlers make readable when they leave news for the loop (see
    // signal_wake_fd): every look and wait watches it too and reads it empty, so that a signal
    // landing after the loop's last look at that news and before poll() still ends the wait at
    // once. It counts as no ready source: a wait it ends is as one that ran out. -1: none.
    void watch_wakes(int fd) { wake_fd_ = fd; }
    int wake_fd() const { return wake_fd_; }

    bool contains(const PumpSource* source) const;
    // True when some source has input waiting.
    bool any_input() const;
    // True when some source cuts pauses short now.
    bool pause_cut() const;
    // How many times poll() has been called: lets a test see that a wait did not spin.
    unsigned long polls() const { return polls_; }

    // The source whose readiness ended the last wait, alone, or nullptr (the wait ran out, or more
    // than one source was ready); and how many waits have ended so, so that a source can tell a
    // new one from the one it has answered. A look without waiting changes neither; a source
    // removed is forgotten.
    const PumpSource* woken_by() const { return woken_by_; }
    unsigned long wakes() const { return wakes_; }
    // Sends what every source but `except` has gathered (see PumpSource::send_pending); true when
    // there was something.
    bool send_pending_except(const PumpSource* except);

private:
    // Polls for at most timeout_ms (0: do not wait, -1: until something is ready or due) and
    // services what is ready. An idle wait's look, when a ready source ends it, stands for the
    // pass that answers it (see wake_answered).
    void poll_once(int timeout_ms, bool idle_wait = false);
    void send_pending();

    PumpClock* clock_;
    PumpSource* sources_[max_sources] = {};
    int count_ = 0;
    unsigned long polls_ = 0;
    // When poll() last returned, and whether that look stands for the next moment's
    // service() (see poll_once).
    std::chrono::steady_clock::time_point last_poll_{};
    bool look_stands_ = false;
    // The idle wait's look, which a ready source ended, stands until its pass has answered or
    // is over, whatever the time: last_poll_ was not read for it.
    bool wake_look_ = false;
    bool in_idle_wait_ = false;
    int wake_fd_ = -1;
    const PumpSource* woken_by_ = nullptr;
    unsigned long wakes_ = 0;
};

// The process's pump, used by the POSIX console, clock and serial library.
EventPump& event_pump();
