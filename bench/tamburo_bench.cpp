// Figures of tamburo2 on ptys: idle CPU and memory in the waiting state, the latency of a visitor
// keypad byte and of an operator key to their display bytes, and allocations in steady state.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace {

// CPU time of the process in seconds, from the scheduler's nanosecond count (the tick counts
// of /proc/pid/stat are too coarse for a figure under 0.1%).
double cpu_seconds(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    schedstat >> ns;
    return ns / 1e9;
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct Figures {
    double median_ms, p99_ms;
};

Figures percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    return {at(0.5), at(0.99)};
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Waits on both ptys for `expected` to arrive on the door line after `mark`; the time it took.
double time_to(Program& p, DoorLine& line, std::size_t mark, const std::string& expected, Clock::time_point t0) {
    while (line.received.size() < mark + expected.size()) {
        line.pump();
        p.pump();
    }
    double ms = ms_since(t0);
    if (line.received.compare(mark, expected.size(), expected) != 0)
        std::fprintf(stderr, "unexpected bytes: %s\n", hex(line.received.substr(mark)).c_str());
    return ms;
}

bool report(const char* name, double value, const char* unit, double target, bool below = true) {
    bool ok = below ? value < target : value <= target;
    std::printf("%-48s %10.3f %-4s target %s %g  %s\n", name, value, unit, below ? "<" : "<=", target, ok ? "ok" : "MISSED");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
    const double idle_seconds = argc > 2 ? std::atof(argv[2]) : 10.0;

    ScratchDir dir;
    DoorLine line;
    dir.write("setup.dat", setup_file(9600, {"Välkommen"}, "", 0));
    std::string counter_file = (dir.path() / "allocations").string();
    {
        std::ofstream(counter_file, std::ios::binary) << std::string(8, '\0');
    }
    int fd = ::open(counter_file.c_str(), O_RDWR);
    auto* allocations = static_cast<std::atomic<std::uint64_t>*>(
        ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);

    Program p(bin_dir() + "/tamburo2", dir.path(),
              {"TAMBURO_COM1=" + line.device(), "ALLOC_COUNT_FILE=" + counter_file,
               "LD_PRELOAD=" + bin_dir() + "/../lib/liballoc_count.so"});
    if (!wait_until(p, line, [&] { return p.row(1) == "Tamburo väntar.." && line.received.size() >= 58; }, 10s)) {
        std::fprintf(stderr, "tamburo2 did not reach its waiting state:\n%s", p.screen().c_str());
        return 1;
    }
    bool ok = true;

    // Idle: nothing arrives; the program waits in its loop.
    std::uint64_t alloc_start = allocations->load();
    double cpu0 = cpu_seconds(p.pid());
    auto t0 = Clock::now();
    wait_until(p, line, [] { return false; }, std::chrono::milliseconds(static_cast<int>(idle_seconds * 1000)));
    double idle_cpu = 100.0 * (cpu_seconds(p.pid()) - cpu0) / (ms_since(t0) / 1000.0);
    ok &= report("idle CPU, waiting state (% of one core)", idle_cpu, "%", 0.1);
    ok &= report("resident memory (RSS)", static_cast<double>(rss_kib(p.pid())) / 1024.0, "MiB", 4.0);

    // Visitor: keypad 'h' (0x31) gives its cursor address and 'H' on row 3; the erase key after it
    // keeps the line short (not timed).
    // The first key after the idle stretch wakes a machine that has been asleep (on this virtual
    // machine that costs a few milliseconds, in the kernel's and the host's wake-up); it is shown
    // apart, and a warm-up of 100 pairs comes before the measured samples.
    auto visitor_pair = [&] {
        std::size_t mark = line.received.size();
        auto t = Clock::now();
        line.send("\x31");
        double ms = time_to(p, line, mark, lcd_at(3, 1) + "H", t);
        mark = line.received.size();
        line.send("\x0d");
        time_to(p, line, mark, lcd_at(3, 1) + "\x1bK", Clock::now());
        return ms;
    };
    std::printf("%-48s %10.3f ms   (information)\n", "first visitor byte after the idle stretch", visitor_pair());
    for (int i = 0; i < 100; ++i) visitor_pair();
    std::vector<double> visitor, operator_keys;
    for (int i = 0; i < samples; ++i) visitor.push_back(visitor_pair());
    // Operator: the first key clears the reply line; then 'a' and backspace alternate.
    {
        std::size_t mark = line.received.size();
        p.type("a");
        time_to(p, line, mark, lcd_at(1, 1) + "\x1bK" + lcd_at(2, 1) + "\x1bK" + lcd_at(1, 1) + "A", Clock::now());
        mark = line.received.size();
        p.type("\x7f");
        time_to(p, line, mark, lcd_at(1, 1) + "\x1bK", Clock::now());
    }
    for (int i = 0; i < samples; ++i) {
        std::size_t mark = line.received.size();
        auto t = Clock::now();
        p.type("a");
        operator_keys.push_back(time_to(p, line, mark, lcd_at(1, 1) + "A", t));
        mark = line.received.size();
        p.type("\x7f");
        time_to(p, line, mark, lcd_at(1, 1) + "\x1bK", Clock::now());
    }
    Figures v = percentiles(visitor), o = percentiles(operator_keys);
    ok &= report("visitor byte -> display bytes, median", v.median_ms, "ms", 0.25);
    ok &= report("visitor byte -> display bytes, 99th percentile", v.p99_ms, "ms", 1.0);
    ok &= report("operator key -> display bytes, median", o.median_ms, "ms", 0.25);
    ok &= report("operator key -> display bytes, 99th percentile", o.p99_ms, "ms", 1.0);

    // Any allocation at all in this stretch of idle passes and key handling would be one a pass
    // can make; the loop's passes are not counted from outside, so the total is the figure.
    std::uint64_t steady = allocations->load() - alloc_start;
    std::printf("steady state: %.0f s idle, %d visitor and %d operator key pairs\n", idle_seconds, samples, samples);
    ok &= report("allocations in steady state (0 per loop pass)", static_cast<double>(steady), "", 0.0, false);

    p.type("\x1b");
    wait_until(p, line, [&] { return p.exit_status().has_value(); }, 5s);
    return ok ? 0 : 1;
}
