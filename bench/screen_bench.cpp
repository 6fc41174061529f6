// Throughput of the host's screen model beside a plain libvterm fed every byte, for what a busy
// program writes (100 MB each of base64 lines, `seq` output, coloured lines and text beyond ASCII,
// as a pty gives them: CR LF line ends, in reads of 4 KiB).
//
//   screen_bench [MB]               the figures
//   screen_bench --emit KIND BYTES  writes a stream to stdout ("\n" line ends), for the relay runs
#include <unistd.h>
#include <vterm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/relay_streams.h"
#include "host/screen/model.h"

namespace {

constexpr std::size_t read_size = 4096;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double plain_libvterm(const std::string& s) {
    VTerm* vt = vterm_new(25, 80);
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

double host_screen(const std::string& s, double* skipped) {
    HostScreen model(25, 80);
    auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < s.size(); at += read_size)
        model.feed(s.data() + at, std::min(read_size, s.size() - at));
    model.vterm_screen();  // the model brought up to date is part of the cost
    double t = seconds_since(start);
    *skipped = static_cast<double>(model.bytes_skipped()) / static_cast<double>(s.size());
    return t;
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
    std::printf("screen model feed, %zu MB each, reads of %zu bytes, 25x80\n", mb, read_size);
    std::printf("%-8s %14s %14s %8s %9s\n", "stream", "model MB/s", "libvterm MB/s", "ratio", "skipped");
    for (const char* kind : {"base64", "seq", "colour", "utf8"}) {
        std::string s = relay_streams::make(kind, mb * 1000000, "\r\n");
        double skipped = 0;
        double model = host_screen(s, &skipped);
        double plain = plain_libvterm(s);
        double size = static_cast<double>(s.size()) / 1e6;
        std::printf("%-8s %14.1f %14.1f %7.1fx %8.2f%%\n", kind, size / model, size / plain, plain / model,
                    skipped * 100);
    }
    return 0;
}
