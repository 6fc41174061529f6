// What the benchmarks of the door terminals share: /proc figures of a process, percentiles, the
// allocation counter's shared page, one line of report, and the timed key pairs on the door line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace bench {

using e2e::Clock;

// CPU time of the process in seconds, from the scheduler's nanosecond count (the tick counts
// of /proc/pid/stat are too coarse for a figure under 0.1%).
double cpu_seconds(pid_t pid);
// A number field of /proc/pid/status ("VmRSS", "voluntary_ctxt_switches"...); -1 without it.
long status_field(pid_t pid, const std::string& field);

struct Figures {
    double median_ms, p99_ms;
};
Figures percentiles(std::vector<double> samples);

double ms_since(Clock::time_point t);

// Waits on both ptys (at most 5 s) for `expected` to arrive on the door line after `mark`; the
// time since t0. Other bytes than those expected are shown on stderr.
double time_to(e2e::Program& p, e2e::DoorLine& line, std::size_t mark, const std::string& expected,
               Clock::time_point t0);

// "name  value unit  target < t  ok", the name in a column `width` wide; false when missed.
bool report(int width, const char* name, double value, const char* unit, double target, bool below = true);

// The eight-byte counter liballoc_count.so adds every allocation to, in a file of the scratch
// directory, mapped here to be read while the programs run.
class AllocationCounter {
public:
    explicit AllocationCounter(const std::string& file);
    const std::string& file() const { return file_; }
    std::uint64_t count() const { return counter_->load(); }

private:
    std::string file_;
    std::atomic<std::uint64_t>* counter_;
};

// Starts `argv` in `dir` on a new pty of `rows` x `columns`, TERM=xterm-256color and out of any
// session (of tambres2 or tmux), with `env` ("NAME=value") added; the child's pid, its
// non-blocking master in `master`. Throws when the pty cannot be had.
pid_t spawn_on_pty(const std::vector<std::string>& argv, const std::string& dir,
                   const std::vector<std::string>& env, int& master, unsigned short rows = 25,
                   unsigned short columns = 80);

// The key pairs through a door terminal whose door line and screen are `line` and `p`.
// Visitor: keypad 'h' (0x31) gives its cursor address and 'H' on row 3; the erase key after it
// keeps the line short (not timed). Operator: the first key clears the reply line; then 'a' and
// backspace alternate, 'a' timed to its display bytes.
// The first key after an idle stretch wakes a machine that has been asleep (on a virtual machine
// that costs a few milliseconds, in the kernel's and the host's wake-up); it is shown apart (its
// line's name in a column `width` wide), and a warm-up of 100 pairs comes before the samples.
struct Latencies {
    Figures visitor, operator_keys;
};
Latencies key_latencies(e2e::Program& p, e2e::DoorLine& line, int samples, int width);

}  // namespace bench
