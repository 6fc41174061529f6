// Output relay through the session host beside tmux, screen, a bare pty and a plain relay through
// a second pty that does nothing else (bench/pty_relay), in one interleaved
// run at 80x25 and at 200x60: a program in each writes the same file (base64 lines, `seq` output,
// coloured lines, text beyond ASCII), and the outer terminal is a pty this program drains as
// fast as it can. MB/s from the command's Enter to the mark the shell prints after it.
// A run of a few MB takes a moment, so that the host and the bare pty, taken one after the other
// many times, meet the machine alike; tmux and screen, some ten times slower, run once a round.
// What is not the relay is placed alike on every road: within a round every road's shell (so its
// `cat`) runs on one CPU and this program's reader on another, the same two for all roads, and
// the two turn over the CPUs this program may use from round to round, so that no road keeps a
// CPU that happens to be quick; the relays themselves run where the scheduler puts them.
//
//   relay_bench [MB] [rounds] [host and bare pty runs a round]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/interval.h"
#include "bench/relay_streams.h"
#include "tests/e2e/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The shell prints "~END<n>~" after the stream, n counting the runs (tmux redraws what is still on
// its screen, an earlier run's mark too); no stream holds a '~', and the command line as echoed
// ("~E""ND<n>~") does not match it.
std::string end_mark(int run) { return "~END" + std::to_string(run) + "~"; }
const std::string prompt = "PROMPT> ";

// SIGINT, SIGTERM or SIGHUP: the run stops, and what it started is ended and removed.
volatile sig_atomic_t interrupted = 0;
void on_signal(int) { interrupted = 1; }

// An outer terminal: a command on its own 80x25 pty, drained by this process.
class Terminal {
public:
    Terminal(const std::vector<std::string>& argv, const std::string& dir, unsigned short rows, unsigned short columns,
             const std::vector<std::string>& env = {}) {
        std::vector<std::string> all = {"SHELL=/bin/sh", "PS1=" + prompt, "ENV="};
        all.insert(all.end(), env.begin(), env.end());
        pid_ = bench::spawn_on_pty(argv, dir, all, master_, rows, columns);
    }
    ~Terminal() {
        ::kill(pid_, SIGHUP);
        for (int i = 0; i < 300; ++i) {
            drain_quietly();
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
    }
    void type(const std::string& s) {
        if (::write(master_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw std::runtime_error("write");
    }
    // Reads until `text` has come (looked for across reads); what came after it is kept for the
    // next look. False after the timeout.
    bool drain_until(const std::string& text, Clock::duration timeout) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            std::size_t at = tail_.find(text);
            if (at != std::string::npos) {
                tail_.erase(0, at + text.size());
                return true;
            }
            if (tail_.size() > 4096) tail_.erase(0, tail_.size() - 4096);
            ssize_t n = ::read(master_, buf_.get(), buf_size);
            if (n > 0) {
                // Only the last bytes of what was looked at can begin the text.
                if (tail_.size() >= text.size()) tail_.erase(0, tail_.size() - (text.size() - 1));
                tail_.append(buf_.get(), static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return false;
            if (Clock::now() >= deadline || interrupted) return false;
            pollfd p{master_, POLLIN, 0};
            ::poll(&p, 1, 100);
        }
    }
    // Reads until nothing has come for a while.
    void drain_quietly() {
        for (int quiet = 0; quiet < 3;) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 30) > 0 && ::read(master_, buf_.get(), buf_size) > 0) {
                tail_.clear();
                quiet = 0;
            } else {
                ++quiet;
            }
        }
    }
    // After drain_until: the bytes before the next `end`, read as far as needed; empty after the
    // timeout.
    std::string take_until(char end, Clock::duration timeout) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            std::size_t at = tail_.find(end);
            if (at != std::string::npos) {
                std::string before = tail_.substr(0, at);
                tail_.erase(0, at + 1);
                return before;
            }
            ssize_t n = ::read(master_, buf_.get(), buf_size);
            if (n > 0) {
                tail_.append(buf_.get(), static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if ((n < 0 && errno != EAGAIN) || Clock::now() >= deadline || interrupted) return {};
            pollfd p{master_, POLLIN, 0};
            ::poll(&p, 1, 100);
        }
    }
    const std::string& tail() const { return tail_; }
    pid_t pid() const { return pid_; }

private:
    static constexpr std::size_t buf_size = 256 * 1024;
    pid_t pid_ = -1;
    int master_ = -1;
    std::unique_ptr<char[]> buf_{new char[buf_size]};
    std::string tail_;
};

struct Road {
    Road(const char* name, std::unique_ptr<Terminal> terminal) : name(name), terminal(std::move(terminal)) {}
    const char* name;
    std::unique_ptr<Terminal> terminal;
    // MB/s per stream, in the order taken: the session host and the bare pty (and another build)
    // `pairs` times a round, tmux and screen once.
    std::vector<std::vector<double>> mb_s;
    pid_t shell = -1;  // the shell the streams are typed to, inside the relay
    pid_t relay = -1;  // the shell's parent, the relay itself: the host, the pty relay and the other build
    // The relay's CPU time per MB relayed, every thread of it, per stream in the order taken.
    std::vector<std::vector<double>> cpu_ms_mb;
};

// The CPU time process `pid` has had so far, all its threads, in ns (0 when it is gone).
double cpu_ns(pid_t pid) {
    double sum = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        double ns = 0;
        if (std::ifstream(task.path() / "schedstat") >> ns) sum += ns;
    }
    return sum;
}

// The parent of process `pid`, from /proc (-1 when it cannot be read).
pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    int parent = -1;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
    return parent;
}

// The CPUs this process may use, in order.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// Process (or thread) `pid`, and what it starts from then on, runs on `cpus` alone.
bool place(pid_t pid, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return ::sched_setaffinity(pid, sizeof set, &set) == 0;
}

// "0-5", "0,2,4".
std::string cpu_list(const std::vector<int>& cpus) {
    std::string text;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!text.empty()) text += ',';
        text += std::to_string(cpus[i]);
        if (j > i) text += (j > i + 1 ? "-" : ",") + std::to_string(cpus[j]);
        i = j;
    }
    return text;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The median of a[i] / b[i] over the sample numbers picked: the runs of a pair were taken one
// after the other, so each pair's own ratio has the machine's moment divided out.
double median_ratio(const std::vector<double>& a, const std::vector<double>& b, const std::vector<std::size_t>& picks) {
    std::vector<double> r;
    r.reserve(picks.size());
    for (std::size_t i : picks) r.push_back(a[i] / b[i]);
    return median(r);
}

bench::Interval paired_ratio(const std::vector<double>& a, const std::vector<double>& b) {
    return bench::bootstrap(std::min(a.size(), b.size()),
                            [&](const std::vector<std::size_t>& picks) { return median_ratio(a, b, picks); });
}

// "name  0.97 [0.93-1.01]  target >= 0.95  ok", with "within noise" when the interval holds the
// target; false when the median is below it. No target (0): the figure alone.
bool print_ratio(const char* name, const bench::Interval& r, double target) {
    bool met = r.value >= target;
    // A miss by less than the last digit shown is shown with one more, so that the line does
    // not read "0.95 ... target >= 0.95 MISSED".
    bool finer = target > 0 && !met && std::lround(r.value * 100) == std::lround(target * 100);
    std::printf(finer ? "  %-18s %5.3f [%.2f-%.2f]" : "  %-18s %5.2f [%.2f-%.2f]", name, r.value, r.low, r.high);
    if (target > 0)
        std::printf("  target >= %.2f  %s%s", target, met ? "ok" : "MISSED",
                    r.low <= target && target <= r.high ? " (within noise)" : "");
    std::printf("\n");
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    int pairs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    std::vector<std::string> kinds = {"base64", "seq", "colour", "utf8"};
    // host/tmux at least, as the relay has met since it skipped what scrolls off unseen (80x25).
    std::vector<double> over_tmux = {2.0, 1.0, 1.0, 1.0};
    const double over_better_peer = 1.5, of_bare = 0.95;
    struct Size {
        unsigned short rows, columns;
    };
    std::vector<Size> sizes = {{25, 80}, {60, 200}};
    // RELAY_STREAMS=colour,utf8 and RELAY_SIZES=80x25 take only those, for a trace or an A/B of one case.
    auto only = [](const char* variable, auto& list, auto&& name, auto&&... also) {
        const char* wanted = std::getenv(variable);
        if (!wanted || !*wanted) return;
        std::string names = std::string(",") + wanted + ",";
        for (std::size_t i = list.size(); i-- > 0;)
            if (names.find("," + name(list[i]) + ",") == std::string::npos) {
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                (also.erase(also.begin() + static_cast<std::ptrdiff_t>(i)), ...);
            }
    };
    only("RELAY_STREAMS", kinds, [](const std::string& k) { return k; }, over_tmux);
    only("RELAY_SIZES", sizes, [](const Size& z) { return std::to_string(z.columns) + "x" + std::to_string(z.rows); });
    if (kinds.empty() || sizes.empty()) {
        std::fprintf(stderr, "relay_bench: RELAY_STREAMS or RELAY_SIZES leaves nothing to run\n");
        return 1;
    }

    struct sigaction stop {};
    stop.sa_handler = on_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &stop, nullptr);
    e2e::ScratchDir work;
    work.write("setup.dat", e2e::setup_file(9600, {"V\xc3\xa4lkommen"}, "", 0));
    work.write("screenrc", "startup_message off\n");
    std::string screen_dir = (work.path() / "screen").string();
    ::mkdir(screen_dir.c_str(), 0700);
    std::vector<double> stream_mb;
    // RELAY_RAW=1: the program's pty passes its bytes as they are (`stty -opost`, the streams' lines
    // ending in CR LF already), so that the kernel's output processing no longer paces every road
    // and what the relays themselves can carry shows.
    const bool raw = std::getenv("RELAY_RAW") && *std::getenv("RELAY_RAW") == '1';
    for (const std::string& kind : kinds) {
        // Whole lines only: a sequence cut off at the end would swallow the mark after it.
        std::string stream = relay_streams::make(kind, mb * 1000000, raw ? "\r\n" : "\n");
        stream.resize(stream.rfind('\n') + 1);
        stream_mb.push_back(static_cast<double>(stream.size()) / 1e6);
        work.write(kind, stream);
    }
    std::string dir = work.path().string();

    // The tmux server and screen's sessions outlive their clients: ended however the run ends,
    // and tmux's socket (which it leaves behind) removed.
    std::string tmux_name = "tamburo-relay-bench-" + std::to_string(::getpid());
    struct Servers {
        std::string tmux, screen_dir;
        ~Servers() {
            std::system(("tmux -L " + tmux + " kill-server 2>/dev/null").c_str());
            const char* dir = std::getenv("TMUX_TMPDIR");
            std::string socket = std::string(dir && *dir ? dir : "/tmp") + "/tmux-" + std::to_string(::getuid()) + "/" + tmux;
            ::unlink(socket.c_str());
            for (const char* name : {"relay0", "relay1"})
                std::system(("SCREENDIR=" + screen_dir + " screen -S " + name + " -X quit >/dev/null 2>&1").c_str());
        }
    } servers{tmux_name, screen_dir};

    std::string load_before = load_average();
    std::string tmux_version = "tmux";
    if (std::FILE* v = ::popen("tmux -V", "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, v)) tmux_version = std::string(line, std::strcspn(line, "\n"));
        ::pclose(v);
    }
    const std::vector<int> cpus = allowed_cpus();
    if (cpus.empty()) {
        std::fprintf(stderr, "relay_bench: no CPU to run on\n");
        return 1;
    }
    std::printf("output relay through the session host (a copy installed), %s, screen and a bare pty: %zu MB a\n"
                "stream, the outer terminal a pty drained at once; %d interleaved rounds at each size; in each\n"
                "round every road's shell and `cat` on one CPU and this reader on another, turned over CPUs %s\n",
                tmux_version.c_str(), mb, rounds, cpu_list(cpus).c_str());
    std::fflush(stdout);
    const char* also = std::getenv("RELAY_BENCH_ALSO");  // another tambres2 to run beside the first
    bool all_met = true;
    bool trace = std::getenv("RELAY_TRACE") != nullptr;  // each run's time on stderr
    int run = 0;
    for (std::size_t z = 0; z < sizes.size(); ++z) {
        const Size size = sizes[z];
        const std::string rows = std::to_string(size.rows), columns = std::to_string(size.columns);
        const std::string screen_name = "relay" + std::to_string(z);
        place(0, cpus);  // the roads start free on the whole set
        std::vector<Road> roads;
        roads.emplace_back("session host", std::make_unique<Terminal>(std::vector<std::string>{e2e::bin_dir() + "/tambres2"}, dir,
                                                                      size.rows, size.columns));
        roads.emplace_back("tmux", std::make_unique<Terminal>(std::vector<std::string>{"tmux", "-L", tmux_name, "-f", "/dev/null",
                                                                                       "new-session", "-x", columns, "-y", rows,
                                                                                       "/bin/sh", ";", "set-option", "status", "off"},
                                                              dir, size.rows, size.columns));
        roads.emplace_back("screen",
                           std::make_unique<Terminal>(std::vector<std::string>{"screen", "-c", dir + "/screenrc", "-S", screen_name,
                                                                               "/bin/sh"},
                                                      dir, size.rows, size.columns,
                                                      std::vector<std::string>{"SCREENDIR=" + screen_dir}));
        roads.emplace_back("bare pty", std::make_unique<Terminal>(std::vector<std::string>{"/bin/sh"}, dir, size.rows, size.columns));
        // A relay through a second pty that does nothing else: what the second pty costs by itself.
        roads.emplace_back("pty relay", std::make_unique<Terminal>(std::vector<std::string>{e2e::bin_dir() + "/pty_relay"}, dir,
                                                                   size.rows, size.columns));
        // Another build of tambres2 beside the first, for comparing two versions in one run.
        if (also && *also)
            roads.emplace_back("other", std::make_unique<Terminal>(std::vector<std::string>{also}, dir, size.rows, size.columns));
        for (Road& r : roads) {
            if (!r.terminal->drain_until(prompt, 15s)) {
                std::fprintf(stderr, "relay_bench: no prompt from %s; last bytes:\n%s\n", r.name, r.terminal->tail().c_str());
                return 1;
            }
            r.terminal->drain_quietly();
            // The shell says who it is, to be placed round by round.
            r.terminal->type("echo '~S''H'$$'~'\r");
            if (r.terminal->drain_until("~SH", 10s)) r.shell = std::atoi(r.terminal->take_until('~', 10s).c_str());
            std::string comm;
            if (r.shell > 0) std::getline(std::ifstream("/proc/" + std::to_string(r.shell) + "/comm"), comm);
            if (comm != "sh") {
                std::fprintf(stderr, "relay_bench: no shell's pid from %s; last bytes:\n%s\n", r.name, r.terminal->tail().c_str());
                return 1;
            }
            r.terminal->drain_until(prompt, 10s);
            r.terminal->drain_quietly();
            r.mb_s.resize(kinds.size());
            r.cpu_ms_mb.resize(kinds.size());
            if (&r == &roads[0] || &r >= &roads[4]) r.relay = parent_of(r.shell);
        }
        // A round: for each stream, the host, the bare pty and the pty relay (and the other build)
        // `pairs` times, one after the other, each first in turn; then tmux and screen once.
        const std::size_t peers_from = 1;  // tmux and screen; the others are quick
        auto take = [&](Road& r, std::size_t k) {
            ++run;
            std::string command = (raw ? "stty -opost; cat " + kinds[k] + "; stty opost" : "cat " + kinds[k]) + "; echo '~E''ND" +
                                  std::to_string(run) + "~'\r";
            double cpu_before = r.relay > 0 ? cpu_ns(r.relay) : 0;
            auto start = Clock::now();
            r.terminal->type(command);
            if (!r.terminal->drain_until(end_mark(run), 600s)) {
                std::fprintf(stderr, "relay_bench: %s did not finish %s; last bytes:\n%s\n", r.name, kinds[k].c_str(),
                             r.terminal->tail().c_str());
                return false;
            }
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            r.mb_s[k].push_back(stream_mb[k] / seconds);
            // The start on the monotonic clock, as `perf record -k CLOCK_MONOTONIC` stamps its events.
            if (trace)
                std::fprintf(stderr, "%sx%s %s %s %.3f s from %.6f\n", columns.c_str(), rows.c_str(), r.name, kinds[k].c_str(),
                             seconds, std::chrono::duration<double>(start.time_since_epoch()).count());
            r.terminal->drain_until(prompt, 10s);
            r.terminal->drain_quietly();
            if (r.relay > 0) r.cpu_ms_mb[k].push_back((cpu_ns(r.relay) - cpu_before) / 1e6 / stream_mb[k]);
            return true;
        };
        std::vector<Road*> quick = {&roads[0]};
        for (std::size_t i = 3; i < roads.size(); ++i) quick.push_back(&roads[i]);
        for (int round = 0; round < rounds; ++round) {
            // This round's two CPUs, the same for every road: the shells' (so `cat`'s) and the
            // reader's, the next two of the set each round (and on from one size to the next).
            std::size_t turn = z * static_cast<std::size_t>(rounds) + static_cast<std::size_t>(round);
            int producer = cpus[turn % cpus.size()], reader = cpus[(turn + 1) % cpus.size()];
            for (Road& r : roads)
                if (!place(r.shell, {producer})) {
                    std::fprintf(stderr, "relay_bench: cannot place the shell of %s: %s\n", r.name, std::strerror(errno));
                    return 1;
                }
            place(0, {reader});
            if (trace) std::fprintf(stderr, "round %d: shells on CPU %d, reader on CPU %d\n", round, producer, reader);
            for (std::size_t k = 0; k < kinds.size(); ++k) {
                for (int p = 0; p < pairs; ++p)
                    for (std::size_t i = 0; i < quick.size(); ++i)
                        if (!take(*quick[(i + static_cast<std::size_t>(round * pairs + p)) % quick.size()], k)) return 1;
                for (std::size_t i = 0; i < 2; ++i)
                    if (!take(roads[peers_from + (i + round + k) % 2], k)) return 1;
            }
        }

        std::printf("\n%sx%s: MB/s, medians (host and bare pty %d runs a stream, tmux and screen %d)\n", columns.c_str(),
                    rows.c_str(), rounds * pairs, rounds);
        std::printf("%-8s %10s %10s %10s %10s %10s%s\n", "stream", "host", "tmux", "screen", "bare", "pty relay",
                    roads.size() > 5 ? "      other" : "");
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            std::printf("%-8s %10.1f %10.1f %10.1f %10.1f", kinds[k].c_str(), median(roads[0].mb_s[k]),
                        median(roads[1].mb_s[k]), median(roads[2].mb_s[k]), median(roads[3].mb_s[k]));
            std::printf(" %10.1f", median(roads[4].mb_s[k]));
            if (roads.size() > 5) std::printf(" %10.1f", median(roads[5].mb_s[k]));
            std::printf("\n");
        }
        std::printf("CPU ms per MB relayed, medians (every thread of the process the shell runs under)\n");
        std::printf("%-8s %10s %10s%s\n", "stream", "host", "pty relay", roads.size() > 5 ? "      other" : "");
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            std::printf("%-8s %10.2f", kinds[k].c_str(), median(roads[0].cpu_ms_mb[k]));
            for (std::size_t i = 4; i < roads.size(); ++i) std::printf(" %10.2f", median(roads[i].cpu_ms_mb[k]));
            std::printf("\n");
        }
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            std::printf("%s:\n", kinds[k].c_str());
            const std::vector<double>& host = roads[0].mb_s[k];
            bool met = print_ratio("host/bare pty", paired_ratio(host, roads[3].mb_s[k]), of_bare);
            print_ratio("host/pty relay", paired_ratio(host, roads[4].mb_s[k]), 0);
            print_ratio("pty relay/bare pty", paired_ratio(roads[4].mb_s[k], roads[3].mb_s[k]), 0);
            // Against a peer, the round's own median of the host's runs (and of the bare pty's).
            auto round_medians = [&](const std::vector<double>& runs) {
                std::vector<double> m;
                for (int round = 0; round < rounds; ++round)
                    m.push_back(median(std::vector<double>(runs.begin() + round * pairs, runs.begin() + (round + 1) * pairs)));
                return m;
            };
            std::vector<double> host_round = round_medians(host), bare_round = round_medians(roads[3].mb_s[k]);
            std::vector<double> tmux = roads[1].mb_s[k], screen = roads[2].mb_s[k], better;
            for (int round = 0; round < rounds; ++round) better.push_back(std::max(tmux[round], screen[round]));
            met = print_ratio("host/tmux", paired_ratio(host_round, tmux), size.columns == 80 ? over_tmux[k] : 0) && met;
            print_ratio("host/screen", paired_ratio(host_round, screen), 0);
            // A relay cannot lead a peer by more than the bare pty itself does: where the kernel's
            // handling of the program's pty bounds every road (short lines), the lead asked for
            // is the one a relay at the bare pty's mark has.
            bench::Interval bare_lead = paired_ratio(bare_round, better);
            print_ratio("bare/better peer", bare_lead, 0);
            double lead = std::min(over_better_peer, of_bare * bare_lead.value);
            met = print_ratio("host/better peer", paired_ratio(host_round, better), lead) && met;
            if (lead < over_better_peer)
                std::printf("  %-18s (%.2f: %.2f x the bare pty's lead, below %.2f)\n", "", lead, of_bare, over_better_peer);
            if (roads.size() > 5) {
                print_ratio("host/other", paired_ratio(host, roads[5].mb_s[k]), 0);
                print_ratio("other/bare pty", paired_ratio(roads[5].mb_s[k], roads[3].mb_s[k]), 0);
                print_ratio("other/pty relay", paired_ratio(roads[5].mb_s[k], roads[4].mb_s[k]), 0);
            }
            all_met = all_met && met;
        }
        std::fflush(stdout);
    }
    std::printf("(a ratio: the median of each pair's own ratio, the runs of a pair taken one after the other;\n"
                "[95%% interval, bootstrap over the pairs]; against a peer the host's figure is its round's median)\n");
    std::printf("load average: %s before, %s after, on %ld cores\n", load_before.c_str(), load_average().c_str(),
                ::sysconf(_SC_NPROCESSORS_ONLN));
    return all_met ? 0 : 1;
}
