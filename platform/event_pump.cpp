// The one poll() loop of the POSIX platform: keyboard and serial ports are serviced only from here.
#include "platform/event_pump.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

using steady = std::chrono::steady_clock;

// How long a look that found nothing stands for the next service().
constexpr auto quiet_look = std::chrono::microseconds(500);

// Rounded up: poll() never wakes before its timeout, so a rounded-down wait would return just
// short of a deadline and cost one more pass for nothing.
int ceil_ms(steady::duration left) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    if (us <= 0) return 0;
    auto ms = (us + 999) / 1000;
    return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// What the signal handlers wrote has done its part by ending the poll.
void drain(int fd) {
    char bytes[64];
    for (;;) {
        ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n == static_cast<ssize_t>(sizeof bytes) || (n < 0 && errno == EINTR)) continue;
        return;
    }
}

class SystemPumpClock : public PumpClock {
public:
    steady::time_point now() override { return steady::now(); }
    int poll(pollfd* fds, nfds_t count, int timeout_ms) override { return ::poll(fds, count, timeout_ms); }
};

}  // namespace

PumpClock& system_pump_clock() {
    static SystemPumpClock clock;
    return clock;
}

void EventPump::add(PumpSource* source) {
    if (!source || contains(source) || count_ == max_sources) return;
    sources_[count_++] = source;
    // The last look did not see this one.
    look_stands_ = false;
}

void EventPump::remove(PumpSource* source) {
    auto end = sources_ + count_;
    auto it = std::find(sources_, end, source);
    if (it == end) return;
    if (woken_by_ == source) woken_by_ = nullptr;
    std::copy(it + 1, end, it);
    sources_[--count_] = nullptr;
}

bool EventPump::contains(const PumpSource* source) const {
    return std::find(sources_, sources_ + count_, source) != sources_ + count_;
}

// The source that ended the last wait is asked first: it is the one that has input, as a rule.
bool EventPump::any_input() const {
    if (woken_by_ && woken_by_->has_input()) return true;
    return std::any_of(sources_, sources_ + count_, [](const PumpSource* s) { return s->has_input(); });
}

bool EventPump::pause_cut() const {
    return std::any_of(sources_, sources_ + count_, [](const PumpSource* s) { return s->cuts_pauses(); });
}

void EventPump::poll_once(int timeout_ms, bool idle_wait) {
    pollfd fds[max_sources + 1];
    PumpSource* owners[max_sources];
    int watched = 0;
    bool deadline = false;
    for (int i = 0; i < count_; ++i) {
        PumpSource* s = sources_[i];
        int due = s->due_in_ms();
        deadline = deadline || due >= 0;
        if (due >= 0 && (timeout_ms < 0 || due < timeout_ms)) timeout_ms = due;
        int fd = s->fd();
        if (fd < 0) continue;
        fds[watched] = pollfd{fd, s->events(), 0};
        owners[watched++] = s;
    }

    // After the sources, so that their entries keep their places.
    const int wake = wake_fd_;
    if (wake >= 0) fds[watched] = pollfd{wake, POLLIN, 0};

    ++polls_;
    // A signal ends the wait: its handler may have left input behind (an end request), which
    // the callers look for before they wait on. One that came since they looked, before the
    // poll began, has made the wake descriptor readable.
    int ready = clock_->poll(fds, static_cast<nfds_t>(watched + (wake >= 0)), timeout_ms);
    if (ready < 0 && errno == EINTR) {
        ready = 0;
        if (wake >= 0) drain(wake);
    }
    if (ready > 0 && wake >= 0 && fds[watched].revents != 0) {
        --ready;
        if (fds[watched].revents & POLLIN) drain(wake);
        // A pipe whose writer is gone would end every wait at once from here on.
        if (fds[watched].revents & (POLLHUP | POLLERR | POLLNVAL)) wake_fd_ = -1;
    }
    if (ready < 0) {
        // Only a broken call gets here (ENOMEM); sleeping out the timeout keeps a caller's
        // deadline loop from spinning on it.
        clock_->poll(nullptr, 0, timeout_ms < 0 ? 10 : timeout_ms);
        ready = 0;
    }

    // A look stands for the next moment's service() when it found nothing, or when it was a wait
    // that a ready source ended: what woke the loop has been read and is about to be answered,
    // and a second look before the answer is written would only delay it. A look that found
    // something without waiting may be the start of a burst; a wait that timed out has run
    // ticks, which may have changed what there is to watch.
    look_stands_ = timeout_ms == 0 ? ready == 0 : ready > 0;
    // The idle wait's wake stands until its answer is out (wake_answered) or its pass is over
    // (next_pass), and not for a time: the clock, cold after a quiet spell, is not read on the
    // way from the wake to the answer. Any other look is stamped now.
    wake_look_ = idle_wait && timeout_ms != 0 && ready > 0;
    if (!wake_look_) last_poll_ = clock_->now();
    if (timeout_ms != 0) {
        woken_by_ = nullptr;
        ++wakes_;
    }
    // A source serviced earlier in this pass may have closed or removed another; only hand
    // revents to a source that still watches the same descriptor.
    const bool one_woke = timeout_ms != 0 && ready == 1;
    for (int i = 0; i < watched && ready > 0; ++i) {
        if (fds[i].revents == 0) continue;
        --ready;
        if (one_woke) woken_by_ = owners[i];
        if (contains(owners[i]) && owners[i]->fd() == fds[i].fd) owners[i]->ready(fds[i].revents);
    }
    // With no source's deadline before the poll there is no tick to run: what the ready sources
    // have just set in motion falls due later, and the next look or wait asks them again.
    if (!deadline) return;
    PumpSource* due_now[max_sources];
    int due_count = 0;
    for (int i = 0; i < count_; ++i)
        if (sources_[i]->due_in_ms() == 0) due_now[due_count++] = sources_[i];
    for (int i = 0; i < due_count; ++i)
        if (contains(due_now[i])) due_now[i]->tick();
}

// A burst of looks (the keyboard tested after every byte of a display sequence) shares one
// poll(): when the last one, a moment ago, stands (see poll_once), nothing a user or a line at
// these speeds can do has come since.
void EventPump::service() {
    if (look_stands_ && looked_lately()) return;
    poll_once(0);
}

bool EventPump::looked_lately() const { return wake_look_ || clock_->now() - last_poll_ < quiet_look; }

// From here the next look is a fresh one: the answer may have taken a while (a terminal that
// held a write), and the time of the wake was not taken.
void EventPump::wake_answered() {
    if (!wake_look_) return;
    wake_look_ = false;
    look_stands_ = false;
}

void EventPump::send_pending() {
    for (int i = 0; i < count_; ++i) sources_[i]->send_pending();
}

bool EventPump::send_pending_except(const PumpSource* except) {
    bool sent = false;
    for (int i = 0; i < count_; ++i)
        if (sources_[i] != except && sources_[i]->output_pending()) {
            sources_[i]->send_pending();
            sent = true;
        }
    return sent;
}

void EventPump::run_for(unsigned milliseconds) {
    const auto deadline = clock_->now() + std::chrono::milliseconds(milliseconds);
    send_pending();
    if (pause_cut()) return service();
    poll_once(ceil_ms(deadline - clock_->now()));
    for (auto now = clock_->now(); now < deadline && !pause_cut(); now = clock_->now())
        poll_once(ceil_ms(deadline - now));
}

void EventPump::wait_for_input(int milliseconds, bool (*stop)(const void*), const void* context) {
    auto done = [&] { return any_input() || (stop && stop(context)); };
    if (done()) return;
    send_pending();
    struct Inside {
        bool& flag;
        explicit Inside(bool& f) : flag(f) { flag = true; }
        ~Inside() { flag = false; }
    } inside(in_idle_wait_);
    if (milliseconds < 0) {
        do poll_once(-1, true);
        while (!done());
        return;
    }
    const auto deadline = clock_->now() + std::chrono::milliseconds(milliseconds);
    poll_once(ceil_ms(deadline - clock_->now()), true);
    // Input first: a wait that it ended returns without reading the clock again.
    while (!done()) {
        const auto now = clock_->now();
        if (now >= deadline) break;
        poll_once(ceil_ms(deadline - now), true);
    }
}

void EventPump::next_pass() {
    wake_answered();
    for (int i = 0; i < count_; ++i) sources_[i]->next_pass();
}

EventPump& event_pump() {
    // Never destroyed: ports and the keyboard still remove themselves during static destruction.
    static EventPump& pump = *new EventPump;
    return pump;
}
