// tamburo2 beside the serial terminals its users know (tio, picocom) and beside a bare relay of its
// bytes: every program runs at once, each on a socat pty pair of its own, and one sample of each
// is taken before the next of any, so that a change of the machine's load falls on all alike.
// Both latency roads with their ratios and 95% intervals, wakeups and CPU while waiting, memory.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/interval.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "peer_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads what is there now, waiting at most `ms` for the first byte.
std::string read_some(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void write_all(int fd, const std::string& bytes) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("write");
}

// A socat pty pair: the program opens one end by its link, the benchmark is the door on the other.
class PtyPair {
public:
    explicit PtyPair(const fs::path& dir, const std::string& name) : program_end_(dir / (name + "-a")) {
        const fs::path door_end = dir / (name + "-b");
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::string a = "pty,raw,echo=0,link=" + program_end_.string();
            std::string b = "pty,raw,echo=0,link=" + door_end.string();
            ::execlp("socat", "socat", a.c_str(), b.c_str(), nullptr);
            ::_exit(127);
        }
        auto deadline = Clock::now() + 5s;
        while (!(fs::exists(program_end_) && fs::exists(door_end)))
            if (Clock::now() > deadline) fail("socat did not make its pty pair (is socat installed?)");
            else std::this_thread::sleep_for(10ms);
        door_ = ::open(door_end.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (door_ < 0) fail("open " + door_end.string());
        termios t{};
        ::tcgetattr(door_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(door_, TCSANOW, &t);
    }
    ~PtyPair() {
        ::close(door_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string program_end() const { return program_end_.string(); }
    int door() const { return door_; }

private:
    fs::path program_end_;
    pid_t pid_ = -1;
    int door_ = -1;
};

struct Peer {
    std::string name;
    // The command line for a program on `device`.
    std::function<std::vector<std::string>(const std::string& device)> command;
    std::string ready_text;  // on its terminal once it has the line
    std::string door_byte;   // sent by the door; its glyph shows on the terminal
    char shown;              // that glyph
    char key;                // typed on the terminal
    char on_line;            // what the line receives for it
    // One more byte on each road after its sample, and what shows that it has been answered.
    // tamburo2's take the sample's glyph away again, so that every sample meets the same lines;
    // the peers get bytes of their own of the same size, so that every program meets the same
    // traffic around a sample. Without them the peers rested while tamburo2 answered twice, and
    // a bare relay scored 1.1 to 1.2 of the peers for that alone: the machine's wakeups depend on
    // what ran just before.
    struct After {
        std::string bytes, mark;
        bool mark_on_terminal;
    } door_after, key_after;
};

class Running {
public:
    Running(const Peer& peer, const std::string& device, const fs::path& dir) {
        winsize size{};
        size.ws_col = 80;
        size.ws_row = 25;
        std::vector<std::string> argv = peer.command(device);
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ < 0) fail("forkpty");
        if (pid_ == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            ::setenv("TERM", "xterm-256color", 1);
            ::setenv("TAMBURO_COM1", device.c_str(), 1);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Running() {
        ::kill(pid_, SIGTERM);
        auto deadline = Clock::now() + 3s;
        int status;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            read_some(master_, 10);
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
        }
        ::close(master_);
    }
    int terminal() const { return master_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
};

// Waits until `text` has arrived on fd after what `seen` held; false at the deadline.
bool wait_for(int fd, std::string& seen, std::size_t mark, const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (seen.find(text, mark) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        seen += read_some(fd, static_cast<int>(std::min<long long>(left, 50)));
    }
    return true;
}

// Reads what trickles in until `quiet` passes without a byte.
void drain(int fd, std::chrono::milliseconds quiet = 30ms) {
    while (!read_some(fd, static_cast<int>(quiet.count())).empty()) {
    }
}

// Microseconds from a write until the wanted byte is read on the other side; the reader waits in
// poll(), as a peer would.
double timed(int to, const std::string& bytes, int from, char wanted) {
    std::string seen;
    auto t0 = Clock::now();
    write_all(to, bytes);
    for (;;) {
        seen += read_some(from, 1000);
        if (seen.find(wanted) != std::string::npos) break;
        if (Clock::now() - t0 > 5s) fail("no answer within 5 s");
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Samples {
    std::vector<double> from_door, from_key;
    double cpu_ns = 0;  // the program's CPU time over the samples, both roads and the bytes after them
    int roads = 0;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Runs, wakeups and CPU nanoseconds of every thread, from the scheduler's counts.
struct Sched {
    unsigned long long runs = 0, cpu_ns = 0;
};
Sched sched(pid_t pid) {
    Sched s;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long cpu = 0, wait = 0, runs = 0;
        in >> cpu >> wait >> runs;
        s.cpu_ns += cpu;
        s.runs += runs;
    }
    return s;
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void start_up(const Peer& peer, Running& r, const PtyPair& pair) {
    std::string screen;
    if (!wait_for(r.terminal(), screen, 0, peer.ready_text, 10s))
        fail(peer.name + " did not get ready; its terminal showed: " + screen);
    drain(r.terminal(), 100ms);
    drain(pair.door(), 100ms);
}

// One program running on its own pair, with its samples.
struct Contestant {
    const Peer* peer;
    std::unique_ptr<PtyPair> pair;
    std::unique_ptr<Running> running;
    Samples samples;
};

// One more byte on a road after its sample, answered.
void after(Contestant& c, int to, const Peer::After& a) {
    std::string seen;
    write_all(to, a.bytes);
    if (!wait_for(a.mark_on_terminal ? c.running->terminal() : c.pair->door(), seen, 0, a.mark, 2s))
        fail(c.peer->name + ": the byte after a sample was not answered");
    drain(c.running->terminal(), 2ms);
}

// A sample of each road, `gap` idle before each; kept when `keep`.
void exchange(Contestant& c, std::chrono::milliseconds gap, bool keep) {
    const Peer& peer = *c.peer;
    int door = c.pair->door(), terminal = c.running->terminal();
    std::this_thread::sleep_for(gap);
    double from_door = timed(door, peer.door_byte, terminal, peer.shown);
    after(c, door, peer.door_after);
    drain(door, 2ms);
    std::this_thread::sleep_for(gap);
    double from_key = timed(terminal, std::string(1, peer.key), door, peer.on_line);
    after(c, terminal, peer.key_after);
    drain(terminal, 2ms);
    if (!keep) return;
    c.samples.from_door.push_back(from_door);
    c.samples.from_key.push_back(from_key);
    c.samples.roads += 2;
}

struct Idle {
    double wakeups = 0, cpu_percent = 0;
    long rss = 0;
};

std::string loadavg() {
    std::string s = read_file("/proc/loadavg");
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string bin = fs::absolute(argc > 1 ? argv[1] : "build/bin").string();
    const int samples = argc > 2 ? std::atoi(argv[2]) : 1000;
    const double idle_seconds = argc > 3 ? std::atof(argv[3]) : 30;
    // Idle before each sample, in ms: 0 shows the roads warm.
    const auto gap = std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 10);
    ::signal(SIGPIPE, SIG_IGN);

    char dir_template[] = "/tmp/peer-bench-XXXXXX";
    if (!::mkdtemp(dir_template)) fail("mkdtemp");
    const fs::path dir(dir_template);
    {
        std::ofstream setup(dir / "setup.dat", std::ios::binary);
        setup << "2\n1\n9600\nV\x84lkommen\n\n\n\n\n\n\n\n\n0\n";
    }
    const std::string lcd_11 = "\x1bY  ", lcd_31 = "\x1bY\" ";
    std::vector<Peer> peers = {
        {"tio", [](const std::string& d) { return std::vector<std::string>{"tio", "-b", "9600", "-n", d}; },
         "Connected", "h", 'h', 'a', 'a', {"\r", "\r", true}, {"\x7f", "\x7f", false}},
        {"picocom", [](const std::string& d) { return std::vector<std::string>{"picocom", "-b", "9600", d}; },
         "Terminal ready", "h", 'h', 'a', 'a', {"\r", "\r", true}, {"\x7f", "\x7f", false}},
        // The keypad's h shows as h on monitor row 2; the key a goes out as A at row 1. The erase
        // key (keypad) and Backspace (key) take them away again: the line ends with ESC K.
        {"tamburo2", [bin](const std::string&) { return std::vector<std::string>{bin + "/tamburo2"}; },
         "ntar..", "\x31", 'h', 'a', 'A', {"\x0d", "\x1bK", false}, {"\x7f", "\x1bK", false}},
    };
    // The floor: a bare relay given tamburo2's bytes, without and with its second write (the echo
    // of each road on the other side). Only its second figure is tamburo2's like.
    auto like_tamburo2 = [&](const std::string& name, std::vector<std::string> words) {
        Peer p = peers[2];
        p.name = name;
        p.command = [words](const std::string&) { return words; };
        peers.push_back(p);
    };
    // The peers with their local echo on: a key is written to the line and to their terminal.
    auto echoing = [&](std::size_t i, const std::string& name, const std::string& flag) {
        Peer p = peers[i];
        p.name = name;
        auto command = p.command;
        p.command = [command, flag](const std::string& device) {
            std::vector<std::string> words = command(device);
            words.insert(words.end() - 1, flag);
            return words;
        };
        peers.push_back(p);
    };
    echoing(0, "tio -e", "-e");
    echoing(1, "picocom -c", "-c");
    like_tamburo2("relay", {bin + "/bare_relay"});
    like_tamburo2("relay -2", {bin + "/bare_relay", "-2"});
    // Another build of tamburo2 beside the first, for comparing two versions in one run:
    // PEER_BENCH_ALSO holds its command line, words separated by blanks.
    const char* also = std::getenv("PEER_BENCH_ALSO");
    if (also && *also) {
        std::vector<std::string> words;
        for (std::istringstream in(also); in;) {
            std::string word;
            if (in >> word) words.push_back(word);
        }
        like_tamburo2("other", words);
    }
    for (const char* tool : {"tio", "picocom", "socat"})
        if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0)
            fail(std::string(tool) + " is not installed (make bench-deps)");

    const std::string load_before = loadavg();
    auto started = Clock::now();
    std::vector<Idle> idle(peers.size());
    std::vector<Samples> results(peers.size());
    {
        std::vector<Contestant> field;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            Contestant c{&peers[i], std::make_unique<PtyPair>(dir, "line" + std::to_string(i)), nullptr, {}};
            c.running = std::make_unique<Running>(peers[i], c.pair->program_end(), dir);
            field.push_back(std::move(c));
        }
        for (Contestant& c : field) start_up(*c.peer, *c.running, *c.pair);
        // Warm-up, so the first samples do not meet cold caches; tamburo2's first key after
        // start-up clears its reply line.
        for (int i = 0; i < 20; ++i)
            for (Contestant& c : field) exchange(c, 0ms, false);
        std::vector<Sched> before;
        for (Contestant& c : field) before.push_back(sched(c.running->pid()));
        // One sample of each before the next of any, in an order drawn afresh each time. An order
        // that only turned put every program after the same other one nearly always, and a
        // program meets the CPUs as the one before it left them: two copies of one binary in
        // two places of such an order differed by 1 to 4%.
        std::vector<std::size_t> turn(field.size());
        for (std::size_t k = 0; k < turn.size(); ++k) turn[k] = k;
        std::mt19937 shuffler(20261226);
        for (int i = 0; i < samples; ++i) {
            std::shuffle(turn.begin(), turn.end(), shuffler);
            for (std::size_t k : turn) exchange(field[k], gap, true);
        }
        for (std::size_t i = 0; i < field.size(); ++i) {
            field[i].samples.cpu_ns = static_cast<double>(sched(field[i].running->pid()).cpu_ns - before[i].cpu_ns);
            results[i] = std::move(field[i].samples);
        }
        // Waiting: all of them still there after their conversations, nothing arriving.
        for (Contestant& c : field) {
            drain(c.pair->door(), 50ms);
            drain(c.running->terminal(), 50ms);
        }
        before.clear();
        for (Contestant& c : field) before.push_back(sched(c.running->pid()));
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(idle_seconds * 1000)));
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        for (std::size_t i = 0; i < field.size(); ++i) {
            Sched now = sched(field[i].running->pid());
            idle[i].wakeups = static_cast<double>(now.runs - before[i].runs);
            idle[i].cpu_percent = 100.0 * static_cast<double>(now.cpu_ns - before[i].cpu_ns) / 1e9 / took;
            idle[i].rss = rss_kib(field[i].running->pid());
        }
        // The programs end before their pairs.
        for (Contestant& c : field) c.running.reset();
    }
    fs::remove_all(dir);
    const double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60;

    std::printf("tamburo2 beside tio, picocom and a bare relay, all at once, each on a socat pty pair of its own at\n"
                "9600 bit/s: %d samples each way per program, one of each in turn (order drawn each time), %lld ms idle\n"
                "before each sample; then waiting %.0f s. Load average before %s, after %s; %.1f min.\n\n",
                samples, static_cast<long long>(gap.count()), idle_seconds, load_before.c_str(), loadavg().c_str(),
                minutes);
    // A table of the programs from `first` on, each beside the better of tio and picocom.
    auto table = [&](std::size_t first, std::size_t last) {
        std::printf("%-44s %10s %10s", "figure", peers[0].name.c_str(), peers[1].name.c_str());
        for (std::size_t i = first; i < last; ++i) std::printf(" %10s %5s", peers[i].name.c_str(), "ratio");
        std::printf("\n");
        auto row = [&](const char* name, const std::function<double(std::size_t)>& value, const char* format) {
            const double best = std::min(value(0), value(1));
            auto cell = [&](double v) {
                char text[32];
                std::snprintf(text, sizeof text, format, v);
                std::printf(" %10s", text);
            };
            std::printf("%-44s", name);
            cell(value(0));
            cell(value(1));
            for (std::size_t i = first; i < last; ++i) {
                cell(value(i));
                char ratio[32] = "-";
                if (best > 0) std::snprintf(ratio, sizeof ratio, "%.2f", value(i) / best);
                std::printf(" %5s", ratio);
            }
            std::printf("\n");
        };
        row("door byte -> terminal, median (us)", [&](std::size_t i) { return percentile(results[i].from_door, 0.5); }, "%.0f");
        row("door byte -> terminal, 99th percentile (us)", [&](std::size_t i) { return percentile(results[i].from_door, 0.99); }, "%.0f");
        row("key -> line, median (us)", [&](std::size_t i) { return percentile(results[i].from_key, 0.5); }, "%.0f");
        row("key -> line, 99th percentile (us)", [&](std::size_t i) { return percentile(results[i].from_key, 0.99); }, "%.0f");
        row("CPU per sample, the byte after it included (us)",
            [&](std::size_t i) { return results[i].roads ? results[i].cpu_ns / 1000 / results[i].roads : 0; }, "%.1f");
        row("wakeups while waiting (count)", [&](std::size_t i) { return idle[i].wakeups; }, "%.0f");
        row("CPU while waiting (% of one core)", [&](std::size_t i) { return idle[i].cpu_percent; }, "%.4f");
        row("resident memory (RSS, MiB)", [&](std::size_t i) { return static_cast<double>(idle[i].rss) / 1024; }, "%.2f");
    };
    table(2, 3);
    std::printf("(ratio: tamburo2's figure over the better of tio and picocom; \"-\" where the better is 0)\n\n");
    std::printf("Like for like: tamburo2 writes twice for each byte or key, the answer and the echo on the other\n"
                "side (a key on the monitor, a door byte on the door's display); tio and picocom write once.\n"
                "With local echo on (tio -e, picocom -c) they write twice for a key too. The bare relay answers\n"
                "tamburo2's bytes and does nothing else: with one write, what tio and picocom do (a ratio near 1\n"
                "shows that the benchmark treats the programs alike); with -2, tamburo2's two writes, its floor.\n");
    table(3, peers.size());
    if (also && *also) std::printf("(other: %s)\n", also);

    // The medians' ratios with their 95% intervals (sample i of each program met the same moment).
    auto index = [&](const std::string& name) {
        for (std::size_t i = 0; i < peers.size(); ++i)
            if (peers[i].name == name) return i;
        fail("no program " + name);
    };
    const std::size_t tamburo2 = index("tamburo2");
    bool ok = true;
    std::printf("\nMedian ratios with their 95%% intervals (bootstrap over the sample numbers):\n");
    auto ratio_row = [&](const std::string& a, const std::string& b, bool checked) {
        const Samples &x = results[index(a)], &y = results[index(b)];
        for (bool door : {true, false}) {
            bench::Interval r = bench::ratio(door ? x.from_door : x.from_key, door ? y.from_door : y.from_key);
            std::string name = a + " / " + b + (door ? ", door byte" : ", key");
            std::printf("  %-36s %s", name.c_str(), bench::interval_text(r).c_str());
            if (checked) {
                // At most 1.0 as far as the interval can tell: all of it at or below 1.0, or 1.0
                // within it with the median itself at or below. An interval that merely reaches
                // below 1.0 is not enough: 1.04 [0.99-1.07] misses.
                bool met = r.high <= 1.0 || (r.holds_one() && r.value <= 1.0);
                ok = ok && met;
                std::printf("   target <= 1.0  %s", met ? "ok" : "MISSED");
            }
            std::printf("\n");
        }
    };
    ratio_row(peers[tamburo2].name, "relay -2", true);
    ratio_row(peers[tamburo2].name, "picocom -c", false);
    ratio_row("relay", "picocom", false);
    ratio_row("relay", "tio", false);
    if (also && *also) ratio_row("other", peers[tamburo2].name, false);
    std::printf("(tamburo2 against its floor, the bare relay with two writes, and against picocom with its local\n"
                "echo; the bare relay with one write against the peers shows that the programs are treated alike)\n");
    return ok ? 0 : 1;
}
