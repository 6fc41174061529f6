// Throughput of the host's screen model beside a plain libvterm fed every byte, for what a busy
// program writes (100 MB each of base64 lines, `seq` output, coloured lines, text beyond ASCII,
// grep's coloured matches, a build's output above a progress bar in a scroll region and the same
// on the whole screen with the window's title set as it goes, as a pty gives them: CR LF line
// ends, in reads of 4 KiB), at 80x25 and at 200x60.
//
//   screen_bench [MB [ROUNDS [KIND...]]]  the figures: the median of ROUNDS runs (3), taken in
//                                   turn, for the streams named (all seven)
//   screen_bench --emit KIND BYTES  writes a stream to stdout ("\n" line ends), for the relay runs
//
// SCREEN_BENCH_MODEL_ONLY=1 leaves libvterm out (for a profile of the model alone).
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/relay_streams.h"
#include "host/screen/model.h"

namespace {

constexpr std::size_t read_size = 4096;

struct Size {
    int rows, cols;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double plain_libvterm(const std::string& s, Size size) {
    VTerm* vt = vterm_new(size.rows, size.cols);
    vterm_set_utf8(vt, 1);
    VTermScreen* vs = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(vs, 1);
    vterm_screen_reset(vs, 1);
    auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < s.size(); at += read_size)
        vterm_input_write(vt, s.data() + at, std::min(read_size, s.size() - at));
    double t = seconds_since(start);
    vterm_free(vt);
    return t;
}

// `skipped` counts what the skip dropped as the model holds it (its own SGRs, which may be longer
// than the program's); `parsed` is the share of the stream's length that libvterm was given.
double host_screen(const std::string& s, Size size, double* skipped, double* parsed) {
    HostScreen model(size.rows, size.cols);
    auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < s.size(); at += read_size)
        model.feed(s.data() + at, std::min(read_size, s.size() - at));
    model.vterm_screen();  // the model brought up to date is part of the cost
    double t = seconds_since(start);
    *skipped = static_cast<double>(model.bytes_skipped()) / static_cast<double>(s.size());
    *parsed = static_cast<double>(model.bytes_parsed()) / static_cast<double>(s.size());
    return t;
}

// The streams of this benchmark beyond the relay's: `grep -n --color` output (an EL after every
// SGR), and a build's lines scrolling in rows 1 to rows-1 while a bar on the last row is redrawn
// every 100 lines, as apt and others keep one (the skip drops only what scrolls off between two
// redraws, less the region's height); and the same lines on the whole screen with the window's
// title set every 100 lines, as build tools show their progress (the skip drops what scrolls off
// between two titles, less the screen's height and the lines the terminal keeps above it). The
// region's stream depends on the screen's size.
std::string make_stream(const std::string& kind, std::size_t bytes, Size size) {
    if (kind != "grep" && kind != "region" && kind != "title") return relay_streams::make(kind, bytes, "\r\n");
    std::string out;
    out.reserve(bytes + 256);
    static constexpr const char* files[] = {"src/main.cpp", "door/line.cpp", "host/screen/skip.cpp", "README.md"};
    static constexpr const char* words[] = {"the", "return", "int", "value", "if", "static", "const", "door"};
    std::uint32_t x = 12345;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return x >> 16;
    };
    if (kind == "region") out += "\x1b[1;" + std::to_string(size.rows - 1) + "r\x1b[" + std::to_string(size.rows - 1) + ";1H";
    for (std::uint64_t line = 1; out.size() < bytes; ++line) {
        if (kind == "grep") {
            out += "\x1b[35m\x1b[K";
            out += files[next() % 4];
            out += "\x1b[m\x1b[K\x1b[36m\x1b[K:\x1b[m\x1b[K\x1b[32m\x1b[K" + std::to_string(line) +
                   "\x1b[m\x1b[K\x1b[36m\x1b[K:\x1b[m\x1b[K    ";
            for (int i = 0, n = 3 + static_cast<int>(next() % 6); i < n; ++i) {
                if (i == 2) out += "\x1b[01;31m\x1b[Kdoor\x1b[m\x1b[K ";
                out += words[next() % 8];
                out += ' ';
            }
        } else {
            out += "[" + std::to_string(line % 100) + "%] Building CXX object ";
            out += files[next() % 4];
            out += ".o";
            if (line % 100 == 0 && kind == "title") {
                out += "\x1b]0;[" + std::to_string(line / 100 % 50 * 2) + "%] building\x07";
            } else if (line % 100 == 0) {
                std::size_t done = line / 100 % 50;
                out += "\x1b" "7\x1b[" + std::to_string(size.rows) + ";1H\x1b[30;42mProgress: [" +
                       std::to_string(done * 2) + "%]\x1b[39;49m [" + std::string(done, '#') +
                       std::string(50 - done, '.') + "]\x1b[K\x1b" "8";
            }
        }
        out += "\r\n";
    }
    out.resize(bytes);
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int emit(const char* kind, const char* bytes) {
    std::string s = relay_streams::make(kind, std::strtoull(bytes, nullptr, 10));
    if (s.empty()) {
        std::fprintf(stderr, "screen_bench: no stream called %s (base64, seq, colour, utf8)\n", kind);
        return 2;
    }
    for (std::size_t at = 0; at < s.size();) {
        ssize_t n = ::write(1, s.data() + at, s.size() - at);
        if (n < 0) return 1;
        at += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--emit") == 0) return emit(argv[2], argv[3]);
    std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const char* model_only_env = std::getenv("SCREEN_BENCH_MODEL_ONLY");
    bool model_only = model_only_env && *model_only_env && std::strcmp(model_only_env, "0") != 0;
    std::printf("screen model feed, %zu MB each, reads of %zu bytes, median of %d rounds\n", mb, read_size, rounds);
    std::printf("%-8s %-7s %14s %14s %8s %9s %9s\n", "stream", "size", "model MB/s", "libvterm MB/s", "ratio", "skipped",
                "parsed");
    std::vector<const char*> kinds = {"base64", "seq", "colour", "utf8", "grep", "region", "title"};
    if (argc > 3) kinds.assign(argv + 3, argv + argc);
    for (const char* kind : kinds) {
        for (Size size : {Size{25, 80}, Size{60, 200}}) {
            std::string s = make_stream(kind, mb * 1000000, size);
            if (s.empty()) {
                std::fprintf(stderr, "screen_bench: no stream called %s (base64, seq, colour, utf8, grep, region, title)\n",
                             kind);
                return 2;
            }
            double bytes = static_cast<double>(s.size()) / 1e6;
            std::vector<double> model, plain;
            double skipped = 0, parsed = 0;
            // In turn, so that a change of the machine's load falls on both alike.
            for (int r = 0; r < rounds; ++r) {
                model.push_back(host_screen(s, size, &skipped, &parsed));
                if (!model_only) plain.push_back(plain_libvterm(s, size));
            }
            char name[16];
            std::snprintf(name, sizeof name, "%dx%d", size.cols, size.rows);
            double m = median(model);
            if (model_only) {
                std::printf("%-8s %-7s %14.1f %14s %8s %8.2f%% %8.2f%%\n", kind, name, bytes / m, "-", "-", skipped * 100,
                            parsed * 100);
            } else {
                double p = median(plain);
                std::printf("%-8s %-7s %14.1f %14.1f %7.1fx %8.2f%% %8.2f%%\n", kind, name, bytes / m, bytes / p, p / m,
                            skipped * 100, parsed * 100);
            }
            std::fflush(stdout);
        }
    }
    return 0;
}
