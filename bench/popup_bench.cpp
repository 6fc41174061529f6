// Figures of the pop-up terminal in a session on ptys: idle CPU and wake-ups of an open pop-up,
// the latency of a visitor keypad byte and of an operator key to their display bytes through it,
// the resident copy's memory, and allocations while it runs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "tests/e2e/harness.h"

using namespace e2e;
using namespace bench;
namespace fs = std::filesystem;

namespace {

// The information rows in main spell this width out as %-52s, so both must change together or the
// columns stop lining up.
constexpr int width = 52;

// Binds the column width for main, which folds the returned bool into ok with &=: one false makes
// the exit status 1.
bool report(const char* name, double value, const char* unit, double target, bool below = true) {
    return bench::report(width, name, value, unit, target, below);
}

// Every time the process went to sleep and was woken, or was put off the processor.
long switches(pid_t pid) {
    // Both counts run from the start of the process, so a caller needs two readings and takes the
    // difference.
    return status_field(pid, "voluntary_ctxt_switches") + status_field(pid, "nonvoluntary_ctxt_switches");
}

std::string command_of(pid_t pid);

// The session's tambres2 that holds the door line open: the resident copy. (The shell the test
// started holds the line's slave too, inherited from the test.)
pid_t holder_of(const std::vector<pid_t>& pids, const std::string& device) {
    // Compares each descriptor's link under /proc with the device path. The first match wins, and
    // -1 means that no listed process has the line open.
    for (pid_t pid : pids) {
        if (command_of(pid) != "tambres2") continue;
        std::error_code ec;
        // With the error codes, a process that has already gone gives an empty listing, and a
        // descriptor closed meanwhile gives an empty path that matches nothing; neither throws.
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            std::error_code link_ec;
            if (fs::read_symlink(fd.path(), link_ec) == device) return pid;
        }
    }
    return -1;
}

std::string command_of(pid_t pid) {
    // The kernel cuts this name to 15 characters, which "tambres2" fits. For a process that has
    // ended the result is an empty string.
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
    const double idle_seconds = argc > 2 ? std::atof(argv[2]) : 10.0;

    ScratchDir dir;
    DoorLine line;
    dir.write("setup.dat", setup_file(9600, {"Välkommen"}, "", 0));
    const fs::path runtime = dir.path() / "run";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    // Children inherit the tag through the environment, which is how processes_tagged finds the
    // session. The random part keeps a reused pid from matching processes of an earlier run.
    const std::string tag = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    AllocationCounter allocations((dir.path() / "allocations").string());

    bool ok = true;
    {
        Program shell("/bin/sh", dir.path(),
                      {"XDG_RUNTIME_DIR=" + runtime.string(), "SHELL=/bin/sh", "HOME=" + dir.path().string(),
                       "PATH=" + bin_dir() + ":/usr/bin:/bin", "TAMBRES2_SESSION=", "TAMBRES2_E2E_TAG=" + tag,
                       "TAMBURO_COM1=" + line.device(), "PS1=$ "});
        wait_until(shell, line, [&] { return shell.row(1) == "$"; }, 10s);
        // Only tambres2 counts its allocations (the installing run, the host, the copy).
        shell.type("ALLOC_COUNT_FILE=" + allocations.file() + " LD_PRELOAD=" + bin_dir() +
                   "/../lib/liballoc_count.so tambres2\r");
        if (!wait_until(shell, line, [&] { return shell.screen().find("minnesresident") != std::string::npos; }, 10s)) {
            std::fprintf(stderr, "tambres2 did not install:\n%s", shell.screen().c_str());
            return 1;
        }
        // A condition that never holds makes this a plain pause of the full 500 ms.
        wait_until(shell, line, [] { return false; }, 500ms);
        // The literal is split because \x takes every hex digit that follows: "\x1b1" would be one
        // escape, not ESC and then 1.
        shell.type("\x1b" "1");
        if (!wait_until(shell, line, [&] { return shell.row(1) == "Tamburo klar" && line.received.size() >= 62; }, 10s)) {
            std::fprintf(stderr, "the pop-up did not open:\n%s", shell.screen().c_str());
            return 1;
        }
        // Taken once the pop-up is open; the same list later supplies the other processes for the
        // idle figures.
        std::vector<pid_t> session = processes_tagged(tag);
        const pid_t copy = holder_of(session, line.device());
        if (copy < 0) {
            std::fprintf(stderr, "no process of the session holds the door line\n");
            return 1;
        }

        // Idle: the pop-up open, nothing arrives.
        std::uint64_t alloc_start = allocations.count();
        // The starting figures are read before the clock starts, and the allocation count before
        // them all.
        double cpu0 = cpu_seconds(copy);
        long wake0 = switches(copy);
        std::vector<std::pair<pid_t, double>> others;
        for (pid_t pid : session)
            if (pid != copy) others.emplace_back(pid, cpu_seconds(pid));
        auto t0 = Clock::now();
        wait_until(shell, line, [] { return false; }, std::chrono::milliseconds(static_cast<int>(idle_seconds * 1000)));
        // Rates are divided by the time that really passed, not by the time asked for. For
        // example, 0.01 s of CPU over 10 s is 0.1 %.
        const double seconds = ms_since(t0) / 1000.0;
        ok &= report("idle CPU, open pop-up (% of one core)", 100.0 * (cpu_seconds(copy) - cpu0) / seconds, "%", 0.1);
        std::printf("%-52s %10.2f /s   (information)\n", "wake-ups of the open pop-up", (switches(copy) - wake0) / seconds);
        for (auto [pid, cpu] : others)
            std::printf("%-52s %10.3f %%    (information)\n", ("idle CPU meanwhile, " + command_of(pid) + " " + std::to_string(pid)).c_str(),
                        100.0 * (cpu_seconds(pid) - cpu) / seconds);
        // VmRSS is given in kB, so 4096 becomes 4.0 MiB.
        ok &= report("resident memory (RSS) of the resident copy", status_field(copy, "VmRSS") / 1024.0, "MiB", 4.0);

        // The visitor's figures come first in the pair, the operator's second.
        auto [v, o] = key_latencies(shell, line, samples, width);
        ok &= report("pop-up: visitor byte -> display bytes, median", v.median_ms, "ms", 0.25);
        ok &= report("pop-up: visitor byte -> display bytes, 99th pct", v.p99_ms, "ms", 1.0);
        ok &= report("pop-up: operator key -> display bytes, median", o.median_ms, "ms", 0.25);
        ok &= report("pop-up: operator key -> display bytes, 99th pct", o.p99_ms, "ms", 1.0);
        // Spans the idle wait and all the key pairs, since the first count was read before both.
        std::uint64_t steady = allocations.count() - alloc_start;
        std::printf("pop-up steady state: %.0f s idle, %d visitor and %d operator key pairs\n", idle_seconds, samples, samples);
        ok &= report("allocations in the session meanwhile (0 per pass)", static_cast<double>(steady), "", 0.0, false);

        shell.type("\x1b");
        wait_until(shell, line, [&] { return shell.screen().find("minnesresident") != std::string::npos; }, 5s);
        // Another fixed pause, so the shell gets its exit only 1.5 s after the wait for the
        // resident text has ended.
        wait_until(shell, line, [] { return false; }, 1500ms);
        shell.type("exit\r");
        wait_until(shell, line, [&] { return processes_tagged(tag).empty(); }, 5s);
    }
    // The shell's Program was destroyed at the end of the block above, so this meets only
    // processes that outlived it.
    for (pid_t pid : processes_tagged(tag)) ::kill(pid, SIGKILL);
    return ok ? 0 : 1;
}
