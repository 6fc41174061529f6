// tamburo2 beside the serial terminals its users know (tio, picocom) and beside a bare relay of its
// bytes, on one socat pty pair, in one interleaved run: both latency roads, wakeups and CPU while
// waiting, memory.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

void block(const Peer& peer, const PtyPair& pair, const fs::path& dir, int samples, std::chrono::milliseconds gap,
           Samples& out) {
    Running r(peer, pair.program_end(), dir);
    start_up(peer, r, pair);
    auto after = [&](int to, const Peer::After& a) {
        std::string seen;
        write_all(to, a.bytes);
        if (!wait_for(a.mark_on_terminal ? r.terminal() : pair.door(), seen, 0, a.mark, 2s))
            fail(peer.name + ": the byte after a sample was not answered");
        drain(r.terminal(), 5ms);
    };
    // Warm-up, so the first samples do not meet cold caches.
    for (int i = 0; i < 20; ++i) {
        timed(pair.door(), peer.door_byte, r.terminal(), peer.shown);
        after(pair.door(), peer.door_after);
        drain(pair.door(), 5ms);
        timed(r.terminal(), std::string(1, peer.key), pair.door(), peer.on_line);
        after(r.terminal(), peer.key_after);
        drain(r.terminal(), 5ms);
    }
    const Sched before = sched(r.pid());
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(gap);
        out.from_door.push_back(timed(pair.door(), peer.door_byte, r.terminal(), peer.shown));
        after(pair.door(), peer.door_after);
        drain(pair.door(), 2ms);
        std::this_thread::sleep_for(gap);
        out.from_key.push_back(timed(r.terminal(), std::string(1, peer.key), pair.door(), peer.on_line));
        after(r.terminal(), peer.key_after);
        drain(r.terminal(), 2ms);
    }
    out.cpu_ns += static_cast<double>(sched(r.pid()).cpu_ns - before.cpu_ns);
    out.roads += 2 * samples;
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
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const double idle_seconds = argc > 4 ? std::atof(argv[4]) : 30;
    // Idle before each sample, in ms: 0 shows the roads warm.
    const auto gap = std::chrono::milliseconds(argc > 5 ? std::atoi(argv[5]) : 10);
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
    std::vector<Samples> results(peers.size());
    {
        PtyPair pair(dir, "line");
        // tamburo2's first key after start-up clears its reply line: one untimed key first.
        for (int round = 0; round < rounds; ++round)
            for (std::size_t k = 0; k < peers.size(); ++k) {
                std::size_t i = (k + static_cast<std::size_t>(round)) % peers.size();
                block(peers[i], pair, dir, samples / rounds, gap, results[i]);
            }
    }

    // Waiting: all at once, each on a pair of its own, nothing arriving.
    std::vector<Idle> idle(peers.size());
    {
        std::vector<std::unique_ptr<PtyPair>> pairs;
        std::vector<std::unique_ptr<Running>> running;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            pairs.push_back(std::make_unique<PtyPair>(dir, "idle" + std::to_string(i)));
            running.push_back(std::make_unique<Running>(peers[i], pairs[i]->program_end(), dir));
            start_up(peers[i], *running[i], *pairs[i]);
        }
        // One exchange each, as after a conversation, then nothing.
        for (std::size_t i = 0; i < peers.size(); ++i) {
            timed(running[i]->terminal(), std::string(1, peers[i].key), pairs[i]->door(), peers[i].on_line);
            drain(pairs[i]->door(), 50ms);
            drain(running[i]->terminal(), 50ms);
        }
        std::vector<Sched> before;
        for (auto& r : running) before.push_back(sched(r->pid()));
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(idle_seconds * 1000)));
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        for (std::size_t i = 0; i < peers.size(); ++i) {
            Sched after = sched(running[i]->pid());
            idle[i].wakeups = static_cast<double>(after.runs - before[i].runs);
            idle[i].cpu_percent = 100.0 * static_cast<double>(after.cpu_ns - before[i].cpu_ns) / 1e9 / took;
            idle[i].rss = rss_kib(running[i]->pid());
        }
    }
    fs::remove_all(dir);
    const double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60;

    std::printf("tamburo2 beside tio, picocom and a bare relay: one socat pty pair at 9600 bit/s, %d samples each way per program\n"
                "in %d interleaved rounds (order rotating), %lld ms idle before each sample; waiting %.0f s, all\n"
                "of them at once on pairs of their own. Load average before %s, after %s; %.1f min.\n\n",
                samples / rounds * rounds, rounds, static_cast<long long>(gap.count()), idle_seconds,
                load_before.c_str(), loadavg().c_str(), minutes);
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
    return 0;
}
