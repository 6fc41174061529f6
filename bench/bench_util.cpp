/*
 * Measures programs running on ptys and prints the figures against targets. CPU time and status
 * fields are read from /proc, while latencies come from noting how much of the door line has been
 * received, sending a key, and pumping both ptys until the expected reply has had room to arrive.
 * That mark must be taken before the key is sent, or a quick reply would fall in front of it.
 */
#include "bench/bench_util.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace bench {

using namespace std::chrono_literals;

double cpu_seconds(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    schedstat >> ns;
    return ns / 1e9;
}

// Matching the name with its colon at the line's start keeps "voluntary_ctxt_switches" from
// finding the nonvoluntary line. stol skips the padding and stops at the unit, so "VmRSS: 5120 kB"
// gives 5120.
long status_field(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

Figures percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    // The index is cut down, not interpolated: of 2000 samples the median is sorted[999] and p99
    // is sorted[1979].
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    return {at(0.5), at(0.99)};
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double time_to(e2e::Program& p, e2e::DoorLine& line, std::size_t mark, const std::string& expected,
               Clock::time_point t0) {
    auto deadline = t0 + 5s;
    // The wait ends on the number of bytes, not their content, so a wrong reply of the same length
    // ends it too and is caught by the comparison below. After a timeout the sample is still
    // returned, at about 5000 ms.
    while (line.received.size() < mark + expected.size() && Clock::now() < deadline) {
        line.pump();
        p.pump();
    }
    double ms = ms_since(t0);
    if (line.received.compare(mark, expected.size(), expected) != 0)
        std::fprintf(stderr, "unexpected bytes: %s\n", e2e::hex(line.received.substr(mark)).c_str());
    return ms;
}

bool report(int width, const char* name, double value, const char* unit, double target, bool below) {
    bool ok = below ? value < target : value <= target;
    std::printf("%-*s %10.3f %-4s target %s %g  %s\n", width, name, value, unit, below ? "<" : "<=", target,
                ok ? "ok" : "MISSED");
    return ok;
}

AllocationCounter::AllocationCounter(const std::string& file) : file_(file) {
    // The file must hold its eight bytes before it is mapped, since touching a page wholly past a
    // file's end raises SIGBUS. The temporary stream closes, and so flushes, at the end of this
    // statement.
    std::ofstream(file_, std::ios::binary) << std::string(8, '\0');
    int fd = ::open(file_.c_str(), O_RDWR);
    counter_ = static_cast<std::atomic<std::uint64_t>*>(::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
}

Latencies key_latencies(e2e::Program& p, e2e::DoorLine& line, int samples, int width) {
    using e2e::lcd_at;
    auto visitor_pair = [&] {
        std::size_t mark = line.received.size();
        auto t = Clock::now();
        line.send("\x31");
        double ms = time_to(p, line, mark, lcd_at(3, 1) + "H", t);
        mark = line.received.size();
        line.send("\x0d");
        // Not timed, but waited for: otherwise the erase bytes would land after the next pair's
        // mark.
        time_to(p, line, mark, lcd_at(3, 1) + "\x1bK", Clock::now());
        return ms;
    };
    std::printf("%-*s %10.3f ms   (information)\n", width, "first visitor byte after the idle stretch", visitor_pair());
    for (int i = 0; i < 100; ++i) visitor_pair();
    std::vector<double> visitor, operator_keys;
    for (int i = 0; i < samples; ++i) visitor.push_back(visitor_pair());
    {
        std::size_t mark = line.received.size();
        p.type("a");
        // This first reply also carries the clearing of both rows, so it is matched apart from the
        // loop's shorter one.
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
    return {percentiles(visitor), percentiles(operator_keys)};
}

pid_t spawn_on_pty(const std::vector<std::string>& argv, const std::string& dir,
                   const std::vector<std::string>& env, int& master, unsigned short rows, unsigned short columns) {
    winsize size{rows, columns, 0, 0};
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty");
    if (pid == 0) {
        // _exit leaves the stdio buffers copied from the parent unflushed, so its pending output
        // isn't written twice.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::setenv("TERM", "xterm-256color", 1);
        ::unsetenv("TAMBRES2_SESSION");
        ::unsetenv("TMUX");
        // putenv keeps the pointer it is given, hence the copy. Coming last, these entries can
        // override the TERM set above.
        for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(::strdup(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    return pid;
}

}  // namespace bench
