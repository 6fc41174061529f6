// An operator's key to its display bytes and a visitor's byte to its echo, through tamburo2 with
// the door behind ser2net on the loopback (RFC 2217 and raw TCP) beside the same on a pty, the
// samples taken in turn so that the three meet the same load.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "tests/e2e/harness.h"

using namespace e2e;
using namespace bench;

namespace {

constexpr int width = 56;

struct Subject {
    const char* name;
    std::unique_ptr<DoorLine> line;
    std::unique_ptr<ScratchDir> dir;
    std::unique_ptr<Ser2net> server;
    std::unique_ptr<Program> program;
    std::vector<double> operator_keys, visitor;
};

// 'a' then backspace on the reply line, 'a' timed to its display bytes.
double operator_pair(Program& p, DoorLine& line) {
    std::size_t mark = line.received.size();
    auto t = Clock::now();
    p.type("a");
    const double ms = time_to(p, line, mark, lcd_at(1, 1) + "A", t);
    mark = line.received.size();
    p.type("\x7f");
    time_to(p, line, mark, lcd_at(1, 1) + "\x1bK", Clock::now());
    return ms;
}

// Keypad 'h' timed to its echo on row 3, then the erase key.
double visitor_pair(Program& p, DoorLine& line) {
    std::size_t mark = line.received.size();
    auto t = Clock::now();
    line.send("\x31");
    const double ms = time_to(p, line, mark, lcd_at(3, 1) + "H", t);
    mark = line.received.size();
    line.send("\x0d");
    time_to(p, line, mark, lcd_at(3, 1) + "\x1bK", Clock::now());
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::vector<Subject> subjects;
    struct Kind {
        const char* name;
        bool server, rfc2217;
        const char* options;
    };
    // ser2net gathers what the door sends for a few character times before it sends it on (its
    // chardelay, on by default); the last row shows the line without that wait.
    for (const Kind k : {Kind{"pty", false, false, ""}, Kind{"ser2net, rfc2217://", true, true, ""},
                         Kind{"ser2net, socket://", true, false, ""},
                         Kind{"ser2net, rfc2217://, chardelay: false", true, true, "    chardelay: false\n"}}) {
        const char* name = k.name;
        Subject s{name, std::make_unique<DoorLine>(), std::make_unique<ScratchDir>(), nullptr, nullptr, {}, {}};
        std::string device = s.line->device();
        if (k.server) {
            s.server = std::make_unique<Ser2net>(*s.line, k.rfc2217, s.dir->path(), k.options);
            device = s.server->url();
        }
        s.dir->write("setup.dat", setup_file(9600, {"Välkommen"}, "", 0));
        s.program = std::make_unique<Program>(bin_dir() + "/tamburo2", s.dir->path(),
                                              std::vector<std::string>{"TAMBURO_COM1=" + device});
        if (!wait_until(*s.program, *s.line,
                        [&] { return s.program->row(1) == "Tamburo väntar.." && s.line->received.size() >= 58; }, 10s)) {
            std::fprintf(stderr, "tamburo2 (%s) did not reach its waiting state:\n%s", name, s.program->screen().c_str());
            return 1;
        }
        // The first key clears the reply line; it is not timed.
        std::size_t mark = s.line->received.size();
        s.program->type("a");
        time_to(*s.program, *s.line, mark, lcd_at(1, 1) + "\x1bK" + lcd_at(2, 1) + "\x1bK" + lcd_at(1, 1) + "A",
                Clock::now());
        mark = s.line->received.size();
        s.program->type("\x7f");
        time_to(*s.program, *s.line, mark, lcd_at(1, 1) + "\x1bK", Clock::now());
        subjects.push_back(std::move(s));
    }
    for (int i = 0; i < 100 + samples; ++i) {
        for (Subject& s : subjects) {
            const double o = operator_pair(*s.program, *s.line);
            const double v = visitor_pair(*s.program, *s.line);
            if (i < 100) continue;  // warm-up
            s.operator_keys.push_back(o);
            s.visitor.push_back(v);
        }
    }
    std::printf("tamburo2, door on a pty and behind ser2net on the loopback, %d samples each, in turn\n", samples);
    std::printf("%-*s %12s %12s %12s %12s\n", width - 18, "", "key median", "key p99", "visitor med", "visitor p99");
    const Figures base = percentiles(subjects[0].operator_keys);
    for (Subject& s : subjects) {
        const Figures o = percentiles(s.operator_keys), v = percentiles(s.visitor);
        const Figures vb = percentiles(subjects[0].visitor);
        std::printf("%-*s %9.3f ms %9.3f ms %9.3f ms %9.3f ms   (%.2fx, %.2fx the pty)\n", width - 18, s.name,
                    o.median_ms, o.p99_ms, v.median_ms, v.p99_ms, o.median_ms / base.median_ms,
                    v.median_ms / vb.median_ms);
    }
    for (Subject& s : subjects) {
        s.program->type("\x1b");
        wait_until(*s.program, *s.line, [&] { return s.program->exit_status().has_value(); }, 5s);
    }
    return 0;
}
