// Figures of tamburo2 on ptys: idle CPU and memory in the waiting state, the latency of a visitor
// keypad byte and of an operator key to their display bytes, and allocations in steady state.
#include <cstdio>
#include <cstdlib>

#include "bench/bench_util.h"
#include "tests/e2e/harness.h"

using namespace e2e;
using namespace bench;

namespace {

constexpr int width = 48;

bool report(const char* name, double value, const char* unit, double target, bool below = true) {
    return bench::report(width, name, value, unit, target, below);
}

}  // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
    const double idle_seconds = argc > 2 ? std::atof(argv[2]) : 10.0;

    ScratchDir dir;
    DoorLine line;
    dir.write("setup.dat", setup_file(9600, {"Välkommen"}, "", 0));
    AllocationCounter allocations((dir.path() / "allocations").string());

    Program p(bin_dir() + "/tamburo2", dir.path(),
              {"TAMBURO_COM1=" + line.device(), "ALLOC_COUNT_FILE=" + allocations.file(),
               "LD_PRELOAD=" + bin_dir() + "/../lib/liballoc_count.so"});
    if (!wait_until(p, line, [&] { return p.row(1) == "Tamburo väntar.." && line.received.size() >= 58; }, 10s)) {
        std::fprintf(stderr, "tamburo2 did not reach its waiting state:\n%s", p.screen().c_str());
        return 1;
    }
    bool ok = true;

    // Idle: nothing arrives; the program waits in its loop.
    std::uint64_t alloc_start = allocations.count();
    double cpu0 = cpu_seconds(p.pid());
    auto t0 = Clock::now();
    wait_until(p, line, [] { return false; }, std::chrono::milliseconds(static_cast<int>(idle_seconds * 1000)));
    double idle_cpu = 100.0 * (cpu_seconds(p.pid()) - cpu0) / (ms_since(t0) / 1000.0);
    ok &= report("idle CPU, waiting state (% of one core)", idle_cpu, "%", 0.1);
    ok &= report("resident memory (RSS)", static_cast<double>(status_field(p.pid(), "VmRSS")) / 1024.0, "MiB", 4.0);

    // The key pairs after the idle stretch.
    auto [v, o] = key_latencies(p, line, samples, width);
    ok &= report("visitor byte -> display bytes, median", v.median_ms, "ms", 0.25);
    ok &= report("visitor byte -> display bytes, 99th percentile", v.p99_ms, "ms", 1.0);
    ok &= report("operator key -> display bytes, median", o.median_ms, "ms", 0.25);
    ok &= report("operator key -> display bytes, 99th percentile", o.p99_ms, "ms", 1.0);

    // Any allocation at all in this stretch of idle passes and key handling would be one a pass
    // can make; the loop's passes are not counted from outside, so the total is the figure.
    std::uint64_t steady = allocations.count() - alloc_start;
    std::printf("steady state: %.0f s idle, %d visitor and %d operator key pairs\n", idle_seconds, samples, samples);
    ok &= report("allocations in steady state (0 per loop pass)", static_cast<double>(steady), "", 0.0, false);

    p.type("\x1b");
    wait_until(p, line, [&] { return p.exit_status().has_value(); }, 5s);
    return ok ? 0 : 1;
}
