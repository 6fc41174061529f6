// Session host figures: a key's road to the program and its echo back, through the host (with a
// resident copy installed) beside tmux, screen and a bare pty, all running at once, each on its
// own pty, one sample of each in turn; the host's and the copy's CPU and wakeups while the shell
// is idle; their resident memory.
//
//   host_bench [samples] [idle seconds]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/interval.h"
#include "tests/e2e/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A command on its own 80x25 pty; what it writes is kept.
class Pty {
public:
    Pty(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env) {
        pid_ = bench::spawn_on_pty(argv, dir, env, master_);
    }
    ~Pty() {
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            pump();
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) break;
            std::this_thread::sleep_for(10ms);
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, WNOHANG);
        ::close(master_);
    }
    void pump() {
        char buf[65536];
        for (int i = 0; i < 16; ++i) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    void type(const std::string& s) {
        if (::write(master_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw std::runtime_error("write");
    }
    bool wait_for(const std::string& text, std::size_t from = 0, Clock::duration timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            pump();
            if (out.find(text, from) != std::string::npos) return true;
            pollfd p{master_, POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        return false;
    }
    int fd() const { return master_; }
    pid_t pid() const { return pid_; }
    std::string out;

private:
    pid_t pid_ = -1;
    int master_ = -1;
};

// True once `c` appears in what came after `from` as text, outside escape sequences (tmux draws
// a typed character among cursor and mode sequences).
bool shows_char(const std::string& s, std::size_t from, char c) {
    for (std::size_t i = from; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size()) {
            ++i;
            if (s[i] == '[') {
                while (++i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) {
                }
            } else if (s[i] == ']') {
                while (++i < s.size() && s[i] != '\a' && s[i] != '\x1b') {
                }
            } else if (s[i] == '(' || s[i] == ')') {
                ++i;
            }
            continue;
        }
        if (s[i] == c) return true;
    }
    return false;
}

// Microseconds from a key written to the terminal until the program's echo of it is back; its
// start on the monotonic clock in *started (for finding a sample in a scheduler trace).
double round_trip_us(Pty& pty, char c, Clock::time_point* started = nullptr) {
    std::size_t from = pty.out.size();
    auto start = Clock::now();
    if (started) *started = start;
    pty.type(std::string(1, c));
    for (;;) {
        pty.pump();
        if (shows_char(pty.out, from, c)) break;
        pollfd p{pty.fd(), POLLIN, 0};
        ::poll(&p, 1, 1000);
        if (Clock::now() - start > 5s) throw std::runtime_error("no echo");
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void settle(Pty& pty) {
    for (int quiet = 0; quiet < 5;) {
        std::size_t n = pty.out.size();
        pollfd p{pty.fd(), POLLIN, 0};
        ::poll(&p, 1, 20);
        pty.pump();
        quiet = pty.out.size() == n ? quiet + 1 : 0;
    }
}

struct Usage {
    double cpu_seconds = 0;
    long switches = 0;
    long rss_kib = 0;
};

Usage usage(pid_t pid) {
    Usage u;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    if (paren != std::string::npos) {
        std::istringstream in(stat.substr(paren + 2));
        std::string field;
        std::vector<std::string> f;
        while (in >> field) f.push_back(field);
        if (f.size() > 13) u.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // The switches of every thread (a process's own status counts only its first thread's).
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(tasks.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::istringstream status(read_file(tasks + "/" + e->d_name + "/status"));
            for (std::string line; std::getline(status, line);) {
                long v = 0;
                if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &v) == 1) u.switches += v;
                if (std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %ld", &v) == 1) u.switches += v;
            }
        }
        ::closedir(d);
    }
    u.rss_kib = bench::status_field(pid, "VmRSS");
    return u;
}

// The resident copy: the tambres2 process working in dir that is neither the installing run
// (now the guardian) nor the host.
pid_t find_copy(const std::string& dir, pid_t guardian, pid_t host) {
    pid_t found = -1;
    char want[4096];
    if (!::realpath(dir.c_str(), want)) return -1;
    DIR* d = ::opendir("/proc");
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == guardian || pid == host) continue;
        char cwd[4096];
        ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (n <= 0) continue;
        cwd[n] = 0;
        std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (std::strcmp(cwd, want) == 0 && cmd.find("tambres2") != std::string::npos) found = pid;
    }
    if (d) ::closedir(d);
    return found;
}

void report(const char* name, const std::vector<double>& us) {
    std::printf("  %-28s median %7.1f us   p99 %7.1f us   (n=%zu)\n", name, bench::quantile(us, 0.5),
                bench::quantile(us, 0.99), us.size());
}

// The host's q-quantile over the better of tmux's and screen's, with its interval.
bench::Interval over_better(const std::vector<double>& host, const std::vector<double>& tmux,
                            const std::vector<double>& screen, double q) {
    return bench::bootstrap(host.size(), [&](const std::vector<std::size_t>& picks) {
        return bench::quantile(host, q, picks) /
               std::min(bench::quantile(tmux, q, picks), bench::quantile(screen, q, picks));
    });
}

std::string loadavg() {
    std::string s = read_file("/proc/loadavg");
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

// A session of a tambres2 build on its own pty, its shell turned into an echo program; false
// when it does not come up. The host's and the copy's pids are found from the session's name.
bool start_session(Pty& pty, const std::string& dir, pid_t* host_pid, pid_t* copy_pid) {
    if (!pty.wait_for("PROMPT> ")) {
        std::fprintf(stderr, "no prompt in the session:\n%s\n", pty.out.c_str());
        return false;
    }
    std::size_t mark = pty.out.size();
    pty.type("echo \"S=$TAMBRES2_SESSION=\"\r");
    if (!pty.wait_for("=\r\n", mark)) return false;
    std::size_t s = pty.out.find("S=/", mark) + 2;
    std::string session = pty.out.substr(s, pty.out.find('=', s) - s);
    *host_pid = std::atoi(session.substr(session.rfind("/s") + 2).c_str());
    *copy_pid = find_copy(dir, pty.pid(), *host_pid);
    mark = pty.out.size();
    pty.type("stty raw -echo; echo READY; exec cat\r");
    if (!pty.wait_for("READY\n", mark)) {
        std::fprintf(stderr, "the echo program did not start in the session:\n%s\n", pty.out.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
    int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    e2e::ScratchDir work;
    work.write("setup.dat", e2e::setup_file(9600, {"V\xc3\xa4lkommen"}, "", 0));
    std::string bin = e2e::bin_dir();
    std::vector<std::string> env = {"SHELL=/bin/sh", "PS1=PROMPT> ", "ENV="};
    // Another build of tambres2 beside the first, for comparing two versions in one run; its
    // session works in a directory of its own, where its copy is found.
    const char* also = std::getenv("HOST_BENCH_ALSO");
    e2e::ScratchDir other_work;
    other_work.write("setup.dat", e2e::setup_file(9600, {"V\xc3\xa4lkommen"}, "", 0));

    std::printf("session host (tambres2 with its resident copy installed), tmux, a bare pty\n");
    Pty host({bin + "/tambres2"}, work.path(), env);
    pid_t host_pid = -1, copy_pid = -1;
    if (!start_session(host, work.path(), &host_pid, &copy_pid)) return 1;
    std::unique_ptr<Pty> other;
    pid_t other_host_pid = -1, other_copy_pid = -1;
    if (also && *also) {
        other = std::make_unique<Pty>(std::vector<std::string>{also}, other_work.path(), env);
        if (!start_session(*other, other_work.path(), &other_host_pid, &other_copy_pid)) return 1;
    }

    std::string tmux_socket = (work.path() / "tmux").string();
    // The tmux server outlives its client: ended however the run ends.
    struct TmuxServer {
        std::string socket;
        ~TmuxServer() { std::system(("tmux -S " + socket + " kill-server 2>/dev/null").c_str()); }
    } tmux_server{tmux_socket};
    Pty tmux({"tmux", "-S", tmux_socket, "-f", "/dev/null", "new-session", "-x", "80", "-y", "25",
              "stty raw -echo; echo READY; exec cat"},
             work.path(), env);
    // GNU screen, its sessions in a directory of the run, its greeting (which waits for a key) off.
    std::string screen_dir = (work.path() / "screen").string();
    ::mkdir(screen_dir.c_str(), 0700);
    work.write("screenrc", "startup_message off\n");
    struct ScreenSession {
        std::string dir;
        ~ScreenSession() { std::system(("SCREENDIR=" + dir + " screen -S bench -X quit >/dev/null 2>&1").c_str()); }
    } screen_session{screen_dir};
    std::vector<std::string> screen_env = env;
    screen_env.push_back("SCREENDIR=" + screen_dir);
    Pty screen({"screen", "-c", (work.path() / "screenrc").string(), "-S", "bench", "/bin/sh", "-c",
                "stty raw -echo; echo READY; exec cat"},
               work.path(), screen_env);
    Pty bare({"/bin/sh", "-c", "stty raw -echo; echo READY; exec cat"}, work.path(), env);
    if (!tmux.wait_for("READY") || !screen.wait_for("READY") || !bare.wait_for("READY")) {
        std::fprintf(stderr, "the echo programs did not start:\n%s\n---\n%s\n---\n%s\n", tmux.out.c_str(),
                     screen.out.c_str(), bare.out.c_str());
        return 1;
    }
    // One sample of each before the next of any, in an order drawn afresh each time: a road
    // that always came after the same other would meet the CPUs as that one left them.
    std::vector<Pty*> order = {&host, &tmux, &screen, &bare};
    if (other) order.push_back(other.get());
    for (Pty* p : order) settle(*p);
    const std::size_t roads = order.size();
    std::vector<std::vector<double>> through(roads);
    std::vector<std::size_t> turn(roads);
    for (std::size_t j = 0; j < roads; ++j) turn[j] = j;
    std::mt19937 shuffler(20261226);
    // HOST_BENCH_SAMPLES names a file that gets every sample: its number, its road, its start
    // on the monotonic clock in nanoseconds, its time in microseconds.
    const char* samples_path = std::getenv("HOST_BENCH_SAMPLES");
    FILE* sample_file = samples_path && *samples_path ? std::fopen(samples_path, "w") : nullptr;
    const char* road_names[] = {"host", "tmux", "screen", "bare", "other"};
    const std::string load_before = loadavg();
    for (int i = 0; i < samples + 100; ++i) {
        char c = static_cast<char>('a' + i % 26);
        std::vector<double> us(roads);
        std::vector<Clock::time_point> started(roads);
        std::shuffle(turn.begin(), turn.end(), shuffler);
        for (std::size_t j : turn) us[j] = round_trip_us(*order[j], c, &started[j]);
        if (i < 100) continue;  // warm-up
        for (std::size_t j = 0; j < roads; ++j) {
            through[j].push_back(us[j]);
            if (sample_file)
                std::fprintf(sample_file, "%d %s %lld %.1f\n", i - 100, road_names[j],
                             static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        started[j].time_since_epoch())
                                                        .count()),
                             us[j]);
        }
    }
    if (sample_file) std::fclose(sample_file);
    std::printf("key to the program and its echo back (samples in turn; load average before %s, after %s):\n",
                load_before.c_str(), loadavg().c_str());
    report("session host", through[0]);
    report("tmux", through[1]);
    report("screen", through[2]);
    report("bare pty", through[3]);
    if (other) {
        report("other build", through[4]);
        std::printf("  %-28s median %s   p99 %s\n", "other build / session host",
                    bench::interval_text(bench::ratio(through[4], through[0])).c_str(),
                    bench::interval_text(bench::ratio(through[4], through[0], 0.99)).c_str());
        std::printf("  %-28s median %s   p99 %s\n", "other / better of tmux, screen",
                    bench::interval_text(over_better(through[4], through[1], through[2], 0.5)).c_str(),
                    bench::interval_text(over_better(through[4], through[1], through[2], 0.99)).c_str());
    }
    bool ok = true;
    {
        bench::Interval median = over_better(through[0], through[1], through[2], 0.5);
        bench::Interval p99 = over_better(through[0], through[1], through[2], 0.99);
        bool median_ok = median.high < 0.9, p99_ok = p99.value <= 1.0;
        std::printf("  %-28s median %s  target < 0.9 (interval)  %s\n", "host / better of tmux, screen",
                    bench::interval_text(median).c_str(), median_ok ? "ok" : "MISSED");
        std::printf("  %-28s p99    %s  target <= 1.0  %s\n", "", bench::interval_text(p99).c_str(),
                    p99_ok ? "ok" : "MISSED");
        std::printf("  %-28s median %s\n", "host / bare pty", bench::interval_text(bench::ratio(through[0], through[3])).c_str());
        ok = median_ok && p99_ok;
    }

    // A lone ESC waits in the host for a key it may begin (Alt+1 is ESC '1'); tmux keeps the
    // program's ESC to itself, so only the host and the bare pty show it back.
    std::vector<double> esc_host, esc_bare;
    for (int i = 0; i < 30; ++i) {
        for (Pty* p : {&host, &bare}) {
            std::size_t from = p->out.size();
            auto start = Clock::now();
            p->type("\x1b");
            while (p->out.find('\x1b', from) == std::string::npos) {
                pollfd fd{p->fd(), POLLIN, 0};
                ::poll(&fd, 1, 1000);
                p->pump();
            }
            (p == &host ? esc_host : esc_bare).push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    std::printf("a lone ESC to the program and back:\n");
    report("session host", esc_host);
    report("bare pty", esc_bare);

    settle(host);
    // The session's processes: the guardian (the run started on the terminal), the host, the copy.
    struct Member {
        const char* name;
        pid_t pid;
        Usage before;
    } members[] = {{"session host", host_pid, {}}, {"guardian", host.pid(), {}}, {"resident copy", copy_pid, {}}};
    for (Member& m : members)
        if (m.pid > 0) m.before = usage(m.pid);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("idle for %.1f s, shell waiting, copy installed:\n", elapsed);
    long session_kib = 0;
    for (const Member& m : members) {
        if (m.pid <= 0) {
            std::printf("  %s not found\n", m.name);
            ok = false;
            continue;
        }
        Usage now = usage(m.pid);
        double wakeups = static_cast<double>(now.switches - m.before.switches) / elapsed;
        std::printf("  %-28s CPU %.3f%% of a core   wakeups %.2f/s   RSS %ld KiB\n", m.name,
                    100 * (now.cpu_seconds - m.before.cpu_seconds) / elapsed, wakeups, now.rss_kib);
        session_kib += now.rss_kib;
        if (now.switches != m.before.switches) ok = false;
    }
    // tmux's server and its client; screen's session and the terminal's attached run.
    auto server_of = [](const std::string& command) {
        FILE* f = ::popen(command.c_str(), "r");
        pid_t pid = -1;
        if (f) {
            if (std::fscanf(f, "%d", &pid) != 1) pid = -1;
            ::pclose(f);
        }
        return pid;
    };
    pid_t tmux_server_pid = server_of("tmux -S " + tmux_socket + " display-message -p '#{pid}'");
    pid_t screen_server_pid =
        server_of("SCREENDIR=" + screen_dir + " screen -ls | sed -n 's/^[[:space:]]*\\([0-9]*\\)\\.bench.*/\\1/p'");
    long tmux_kib = bench::status_field(tmux.pid(), "VmRSS") + bench::status_field(tmux_server_pid, "VmRSS");
    long screen_kib = bench::status_field(screen.pid(), "VmRSS") + bench::status_field(screen_server_pid, "VmRSS");
    std::printf("resident memory of the whole session:\n");
    std::printf("  %-28s %6ld KiB\n  %-28s %6ld KiB\n  %-28s %6ld KiB\n", "session (host, guardian, copy)",
                session_kib, "tmux (server and client)", tmux_kib, "screen (session and attached)", screen_kib);
    ok = bench::report(30, "  session / tmux", static_cast<double>(session_kib) / static_cast<double>(tmux_kib), "",
                       0.8, false) &&
         ok;
    return ok ? 0 : 1;
}
