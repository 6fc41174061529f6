// The session host's screen model: the same screen as libvterm fed every byte, an exact repaint of
// a terminal a resident copy drew on, and no crash or hang on what breaks libvterm.
#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/screen/model.h"

namespace {

// A plain libvterm, fed every byte as it comes: the reference, and the "real terminal".
struct Terminal {
    Terminal(int rows, int cols) : rows(rows), cols(cols), vt(vterm_new(rows, cols)) {
        vterm_set_utf8(vt, 1);
        vterm_output_set_callback(
            vt,
            [](const char* s, std::size_t n, void* user) {
                auto* self = static_cast<Terminal*>(user);
                if (self->capturing) self->reply.append(s, n);
            },
            this);
        vs = vterm_obtain_screen(vt);
        vterm_screen_enable_altscreen(vs, 1);
        vterm_screen_reset(vs, 1);
    }
    ~Terminal() { vterm_free(vt); }
    void feed(const std::string& bytes) { vterm_input_write(vt, bytes.data(), bytes.size()); }
    // From here on it keeps, as a terminal does, every line that leaves the top of the whole
    // screen (none that a scroll region with rows below it moves), gives them back newest first
    // when it grows, and erases them on CSI 3 J.
    void keep_history() {
        callbacks.sb_pushline = [](int n, const VTermScreenCell* cells, void* user) {
            static_cast<Terminal*>(user)->held.emplace_back(cells, cells + n);
            return 1;
        };
        callbacks.moverect = [](VTermRect dest, VTermRect src, void* user) {
            auto* self = static_cast<Terminal*>(user);
            if (self->resizing || (dest.start_row == 0 && src.end_row == self->rows))
                self->history.insert(self->history.end(), self->held.begin(), self->held.end());
            self->held.clear();
            return 0;
        };
        callbacks.sb_popline = [](int n, VTermScreenCell* cells, void* user) {
            auto* self = static_cast<Terminal*>(user);
            if (self->history.empty()) return 0;
            std::copy_n(self->history.back().begin(), n, cells);
            self->history.pop_back();
            return 1;
        };
        vterm_screen_set_callbacks(vs, &callbacks, this);
    }
    // The bytes fed in one write but for a break after each CSI 3 J, where the history goes.
    void feed_keeping_history(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            std::size_t erase = bytes.find("\x1b[3J", at);
            std::size_t end = erase == std::string::npos ? bytes.size() : erase + 4;
            feed(bytes.substr(at, end - at));
            if (erase != std::string::npos) history.clear();
            at = end;
        }
    }
    void resize(int new_rows, int new_cols) {
        rows = new_rows;
        cols = new_cols;
        resizing = true;  // what a smaller screen pushes is kept whatever moves
        vterm_set_size(vt, rows, cols);
        resizing = false;
        history.insert(history.end(), held.begin(), held.end());
        held.clear();
    }
    std::string ask(const std::string& request) {
        capturing = true;
        reply.clear();
        feed(request);
        capturing = false;
        return reply;
    }
    VTermPos cursor() const {
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        return pos;
    }
    int rows, cols;
    VTerm* vt;
    VTermScreen* vs;
    bool capturing = false;
    std::string reply;
    VTermScreenCallbacks callbacks{};
    std::vector<std::vector<VTermScreenCell>> history, held;
    bool resizing = false;
};

bool same_colour(const VTermColor& a, const VTermColor& b) {
    if (a.type != b.type) return false;
    if (VTERM_COLOR_IS_DEFAULT_FG(&a) || VTERM_COLOR_IS_DEFAULT_BG(&a)) return true;
    if (VTERM_COLOR_IS_INDEXED(&a)) return a.indexed.idx == b.indexed.idx;
    return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

std::string describe(const VTermScreenCell& c) {
    std::string s = "U+";
    char buf[64];
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) {
        std::snprintf(buf, sizeof buf, "%04X ", c.chars[i]);
        s += buf;
    }
    std::snprintf(buf, sizeof buf, "w%d b%d u%d i%d bl%d r%d s%d f%d fg%d/%d bg%d/%d", c.width, c.attrs.bold,
                  c.attrs.underline, c.attrs.italic, c.attrs.blink, c.attrs.reverse, c.attrs.strike, c.attrs.font,
                  c.fg.type, c.fg.indexed.idx, c.bg.type, c.bg.indexed.idx);
    return s + buf;
}

// The first difference between two screens, cell by cell (characters, width, attributes,
// colours), or "" when they are the same.
// A screen's cells: a plain libvterm's, or the model's as libvterm would hold them.
using CellReader = std::function<void(VTermPos, VTermScreenCell*)>;
CellReader cells_of(const VTermScreen* s) {
    return [s](VTermPos p, VTermScreenCell* c) { vterm_screen_get_cell(s, p, c); };
}
CellReader cells_of(const HostScreen& m) {
    return [&m](VTermPos p, VTermScreenCell* c) { m.cell(p.row, p.col, c); };
}

template <class A, class B>
std::string screen_difference(const A& screen_a, const B& screen_b, int rows, int cols) {
    CellReader a = cells_of(screen_a), b = cells_of(screen_b);
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            VTermScreenCell x, y;
            a(VTermPos{row, col}, &x);
            b(VTermPos{row, col}, &y);
            bool same = x.width == y.width && x.attrs.bold == y.attrs.bold &&
                        x.attrs.underline == y.attrs.underline && x.attrs.italic == y.attrs.italic &&
                        x.attrs.blink == y.attrs.blink && x.attrs.reverse == y.attrs.reverse &&
                        x.attrs.strike == y.attrs.strike && x.attrs.font == y.attrs.font &&
                        x.attrs.dwl == y.attrs.dwl && x.attrs.dhl == y.attrs.dhl && same_colour(x.fg, y.fg) &&
                        same_colour(x.bg, y.bg);
            // The right half of a wide character holds only its mark; libvterm leaves whatever an
            // erased cell there held behind it.
            int chars = x.chars[0] == 0xFFFFFFFF ? 1 : VTERM_MAX_CHARS_PER_CELL;
            for (int i = 0; same && i < chars; ++i) {
                if (x.chars[i] != y.chars[i]) same = false;
                if (!x.chars[i]) break;
            }
            if (!same)
                return "cell " + std::to_string(row) + "," + std::to_string(col) + ": " + describe(x) + " vs " +
                       describe(y);
        }
    }
    return "";
}

// --- random streams: text that scrolls, colours, cursor moves, margins, the alternate screen ---

struct Streams {
    explicit Streams(unsigned seed) : rng(seed) {}
    std::mt19937 rng;
    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    std::string num(int lo, int hi) { return std::to_string(lo + pick(hi - lo + 1)); }

    std::string sgr() {
        static const std::vector<std::string> parts = {"0", "1", "3", "4", "5", "7", "9", "22", "24", "27", "39",
                                                       "49", "4:3", "21", "11"};
        std::string s = "\x1b[";
        switch (pick(7)) {
        case 0: return "\x1b[m";
        case 1: return "\x1b[0m";
        case 2: s += "0;"; break;
        default: break;
        }
        int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) {
            if (i) s += ';';
            switch (pick(5)) {
            case 0: s += num(30, 37); break;
            case 1: s += num(90, 107); break;
            case 2: s += (pick(2) ? "38;5;" : "48;5;") + num(0, 255); break;
            case 3: s += (pick(2) ? "38;2;" : "48;2;") + num(0, 255) + ";" + num(0, 255) + ";" + num(0, 255); break;
            default: s += parts[pick(static_cast<int>(parts.size()))]; break;
            }
        }
        return s + "m";
    }

    // Erases in line as programs write them (grep after its colours).
    std::string erase_in_line() {
        static const char* forms[] = {"\x1b[K", "\x1b[0K", "\x1b[1K", "\x1b[2K"};
        return forms[pick(4)];
    }

    std::string text_line(int cols) {
        static const char* words[] = {"alpha", "beta", "gamma", "del\tta", "x", "QWERTY", "0123456789", "  ",
                                      "~!@#$%^&*()_+{}|:<>?", "ab\bc"};
        std::string s;
        int target = pick(cols * 2 + 2);
        bool erases = pick(3) == 0;
        while (static_cast<int>(s.size()) < target) {
            s += words[pick(10)];
            if (pick(6) == 0) s += sgr();
            if (erases && pick(3) == 0) s += erase_in_line();
            if (pick(8) == 0) s += unicode();
        }
        if (erases && pick(2)) s += erase_in_line();
        return s;
    }

    // Characters beyond ASCII: Swedish letters, box drawing, wide characters, combining marks.
    std::string unicode() {
        static const char* glyphs[] = {"\xc3\xa5", "\xc3\xa4", "\xc3\xb6", "\xe2\x94\x80", "\xe2\x95\x94",
                                       "\xe4\xb8\xad", "\xe6\x96\x87", "e\xcc\x81", "\xef\xbc\xa1",
                                       "\xf0\x9f\x98\x80", "a\xcc\x88\xcc\xa3", "\xc2\xa0", "\xcc\x81"};
        std::string s;
        int n = 1 + pick(6);
        for (int i = 0; i < n; ++i) s += glyphs[pick(13)];
        return s;
    }

    std::string control(int rows, int cols) {
        switch (pick(36)) {
        case 0: return "\x1b[" + num(1, rows + 2) + ";" + num(1, cols + 2) + "H";
        case 1: return "\x1b[" + num(1, 5) + "ABCD"[pick(4)];
        case 2: return "\x1b[" + num(0, 3) + "J";
        case 3: return "\x1b[" + num(0, 2) + "K";
        case 4: return "\x1b[" + num(1, 20) + "X";
        case 5: return "\x1b[" + num(1, rows) + ";" + num(1, rows) + "r";
        case 6: return "\x1b[r";
        case 7: return pick(2) ? "\x1b[?6h" : "\x1b[?6l";
        case 8: return pick(2) ? "\x1b[?1049h" : "\x1b[?1049l";
        case 9: return pick(2) ? "\x1b[?1047h" : "\x1b[?1047l";
        case 10: return pick(2) ? "\x1b[?7h" : "\x1b[?7l";
        case 11: return pick(3) ? "\x1b[4l" : "\x1b[4h";
        case 12: return "\x1b" "7";
        case 13: return "\x1b" "8";
        case 14: return "\x1bM";
        case 15: return "\x1b" "D";
        case 16: return "\x1b" "E";
        case 17: return "\x1b[" + num(1, 4) + "LMPS@T"[pick(6)];
        case 18: return std::string("x\x1b[") + num(1, 30) + "b";  // REP after a glyph with a width
        case 19: return "\x1b]0;title " + num(0, 99) + (pick(2) ? "\x07" : "\x1b\\");
        case 20: return pick(2) ? "\x1b(0lqqk\x1b(B" : "\x1b(0";
        case 21: return "\x1b(B";
        case 22: return "\x1bH";
        case 23: return "\x1b[" + num(0, 3) + "g";
        case 24: return "\x1b[1\n;" + num(1, 9) + "H";  // a control inside a sequence acts at once
        case 25: return "\x1b[3\x18" "5H";              // CAN drops the sequence
        case 26: return "\x1b[" + num(1, cols) + "G";
        case 27: return pick(2) ? "\x1b[20h" : "\x1b[20l";
        case 28: return "\x1b[?25" + std::string(pick(2) ? "h" : "l");
        case 29: return "\x1b#" + std::string(1, "3456"[pick(4)]);
        case 30: return "\x1b[" + num(1, 3) + " q";
        case 31: return "\x0e" "abc\x0f";
        case 32: return "\x1bP$q m\x1b\\";
        case 33: return pick(3) ? "\x1b[3K" : pick(2) ? "\x1b[0;1K" : "\x1b[?K";  // erases the skip leaves
        case 34: {
            // The modes a program sets that change nothing on the screen (or the margins').
            static const int modes[] = {1, 69, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 2004};
            return "\x1b[?" + std::to_string(modes[pick(10)]) + (pick(2) ? "h" : "l");
        }
        default: return "\x1b[" + num(1, 9) + "I";
        }
    }

    std::string lines(int rows, int cols) {
        std::string s;
        int lines = pick(4) ? pick(rows * 3 + 3) : pick(rows / 2 + 1);
        for (int l = 0; l < lines; ++l) {
            s += text_line(cols);
            s += pick(12) ? "\r\n" : pick(2) ? "\n" : "\r";
            if (pick(40) == 0) s += "\v\f";
        }
        return s;
    }

    // Output that scrolls inside a scroll region while a status line below or above it is kept
    // up to date, as progress bars do; in origin mode at times, the cursor put anywhere at times.
    std::string region_scene(int rows, int cols) {
        int top = 1 + pick(std::max(1, rows / 3)), bottom = std::min(rows, top + pick(rows));
        std::string s = "\x1b[" + std::to_string(top) + ";" + std::to_string(bottom) + "r";
        bool origin = pick(4) == 0;
        if (origin) s += "\x1b[?6h";
        auto row = [&](int r) { return std::to_string(origin ? r - top + 1 : r); };
        s += "\x1b[" + (pick(5) ? row(top + pick(bottom - top + 1)) : num(1, rows)) + ";1H";
        int updates = 1 + pick(6);
        for (int u = 0; u < updates; ++u) {
            s += lines(rows, cols);
            if (pick(2)) {
                int status = pick(2) && top > 1 ? 1 : rows;
                s += "\x1b" "7\x1b[?6l\x1b[" + std::to_string(status) + ";1H\x1b[7m progress " + num(0, 100) +
                     "%\x1b[0m\x1b[K";
                s += origin ? "\x1b[?6h\x1b" "8" : "\x1b" "8";
            }
        }
        if (pick(2)) s += "\x1b[r";
        if (origin && pick(2)) s += "\x1b[?6l";
        return s;
    }

    // A stream with long stretches of plain text that scrolls (what the skip takes), and the rest.
    std::string stream(int rows, int cols) {
        std::string s;
        int parts = 5 + pick(40);
        for (int i = 0; i < parts; ++i) {
            int kind = pick(11);
            if (kind < 4) {
                s += lines(rows, cols);
            } else if (kind == 10) {
                s += region_scene(rows, cols);
            } else if (kind < 6) {
                s += sgr();
            } else if (kind < 7) {
                s += unicode();
            } else {
                s += control(rows, cols);
            }
        }
        return s;
    }

    // The stream in pieces of random sizes, from one byte up.
    std::vector<std::string> pieces(const std::string& s) {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < s.size()) {
            std::size_t n = pick(4) == 0 ? 1 + pick(3) : 1 + pick(pick(3) ? 300 : 5000);
            out.push_back(s.substr(at, n));
            at += n;
        }
        return out;
    }
};

struct Sizes {
    int rows, cols;
};
constexpr Sizes sizes[] = {{25, 80}, {5, 20}, {1, 10}, {40, 132}, {24, 33}};

std::string modes_text(const HostScreen::Modes& m) {
    return std::to_string(m.scroll_top) + "," + std::to_string(m.scroll_bottom) + " om" + std::to_string(m.origin) +
           " aw" + std::to_string(m.autowrap) + " ck" + std::to_string(m.cursor_keys) + " irm" +
           std::to_string(m.insert) + " lnm" + std::to_string(m.newline) + " G0" + m.charset[0] + " gl" +
           std::to_string(m.gl) + " lrm" + std::to_string(m.left_right_margins) + " bp" +
           std::to_string(m.bracketed_paste) + " fr" + std::to_string(m.focus_reports) + " mouse" +
           std::to_string(m.mouse) + "/" + std::to_string(m.mouse_encoding);
}

// The same modes, asked of the reference, or as the stream left them where no query exists.
std::string reference_modes(Terminal& t, const HostScreen::Modes& tracked) {
    HostScreen::Modes m = tracked;
    auto dec = [&](int mode) {
        std::string r = t.ask("\x1b[?" + std::to_string(mode) + "$p");
        return r.find(";1$y") != std::string::npos;
    };
    std::string r = t.ask("\x1bP$qr\x1b\\");
    int top = 0, bottom = 0;
    if (std::sscanf(r.c_str(), "\x1bP1$r%d;%dr", &top, &bottom) == 2) {
        m.scroll_top = top - 1;
        m.scroll_bottom = bottom == t.rows ? -1 : bottom;
    }
    m.origin = dec(6);
    m.autowrap = dec(7);
    m.cursor_keys = dec(1);
    m.left_right_margins = dec(69);
    m.bracketed_paste = dec(2004);
    m.focus_reports = dec(1004);
    m.mouse = dec(1003) ? 1003 : dec(1002) ? 1002 : dec(1000) ? 1000 : 0;
    m.mouse_encoding = dec(1006) ? 1006 : dec(1005) ? 1005 : dec(1015) ? 1015 : 0;
    return modes_text(m);
}

// Feeds `count` random streams through the model in random pieces and through a plain libvterm in
// one write, and compares the screens cell by cell, the cursor and the modes, then what each
// gives back when the main screen grows by its height.
void compare_random_streams(unsigned first_seed, int count) {
    std::uint64_t skipped = 0, total = 0;
    for (int n = 0; n < count; ++n) {
        unsigned seed = first_seed + static_cast<unsigned>(n);
        Streams gen(seed);
        Sizes size = sizes[gen.pick(5)];
        std::string s = gen.stream(size.rows, size.cols);
        Terminal reference(size.rows, size.cols);
        reference.feed(s);
        HostScreen model(size.rows, size.cols);
        for (const std::string& piece : gen.pieces(s)) model.feed(piece.data(), piece.size());

        std::string diff = screen_difference(model, reference.vs, size.rows, size.cols);
        if (!diff.empty() && std::getenv("HOST_SCREEN_DUMP")) {
            // The stream and its pieces, one piece a line in hex, for a closer look.
            FILE* f = std::fopen(std::getenv("HOST_SCREEN_DUMP"), "w");
            Streams again(seed);
            again.pick(5);
            again.stream(size.rows, size.cols);
            for (const std::string& piece : again.pieces(s)) {
                for (unsigned char c : piece) std::fprintf(f, "%02x", c);
                std::fputc('\n', f);
            }
            std::fclose(f);
        }
        ASSERT_EQ(diff, "") << "seed " << seed << " size " << size.rows << "x" << size.cols;
        int row, col;
        model.cursor(&row, &col);
        VTermPos pos = reference.cursor();
        ASSERT_EQ(row * 1000 + col, pos.row * 1000 + pos.col) << "seed " << seed;
        ASSERT_EQ(modes_text(model.modes()), reference_modes(reference, model.modes())) << "seed " << seed;
        // What the main screen gets back when it grows by its height: the lines that left its top
        // (against a libvterm not asked for its modes, which may move its cursor).
        Terminal grown(size.rows, size.cols);
        grown.keep_history();
        grown.feed_keeping_history(s);
        if (model.alternate_screen()) {
            model.feed("\x1b[?1047l", 8);
            grown.feed("\x1b[?1047l");
        }
        model.resize(2 * size.rows, size.cols);
        grown.resize(2 * size.rows, size.cols);
        ASSERT_EQ(screen_difference(model, grown.vs, 2 * size.rows, size.cols), "")
            << "seed " << seed << " grown from " << size.rows << "x" << size.cols;
        model.cursor(&row, &col);
        pos = grown.cursor();
        ASSERT_EQ(row * 1000 + col, pos.row * 1000 + pos.col) << "seed " << seed << " grown";
        skipped += model.bytes_skipped();
        total += s.size();
    }
    // Proves the skip was taken, not only that an every-byte model agrees with itself.
    if (count >= 100) {
        EXPECT_GT(skipped, total / 20) << "skipped " << skipped << " of " << total;
    }
    std::printf("%d streams, %llu bytes, %llu skipped\n", count, static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(skipped));
}

TEST(HostScreen, RandomStreamsEndOnTheScreenOfEveryByteParsed) {
    // HOST_SCREEN_STREAMS=200000 runs the long check; HOST_SCREEN_SEED picks the first stream.
    const char* count = std::getenv("HOST_SCREEN_STREAMS");
    const char* seed = std::getenv("HOST_SCREEN_SEED");
    compare_random_streams(seed ? static_cast<unsigned>(std::atol(seed)) : 1, count ? std::atoi(count) : 2000);
}

// `n` short lines, numbered, each on a row of its own.
std::string repeat_lines(const std::string& word, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += word + " " + std::to_string(i) + "\r\n";
    return s;
}

TEST(HostScreen, SkipDropsUnseenTextAndReplaysThePen) {
    // Lines that scroll far: almost all of it is skipped, the pen at the end is the stream's, and
    // the last lines are on the screen. Text beyond ASCII comes in pieces that split characters,
    // as reads of a pty do.
    std::string coloured, swedish, grep, progress = "\x1b[1;24r\x1b[24;1H";
    for (int i = 0; i < 20000; ++i) {
        // Output scrolling above a bar kept on the bottom line, outside the scroll region.
        progress += "\x1b[3" + std::to_string(i % 8) + "mbuilt object " + std::to_string(i) + ".o\x1b[m\r\n";
        if (i % 200 == 199)
            progress += "\x1b" "7\x1b[25;1H\x1b[7m" + std::to_string(i / 200) + "%\x1b[m\x1b[K\x1b" "8";
        // As grep colours a file name, a line number and a match: an EL after each SGR.
        grep += "\x1b[35m\x1b[Ksrc/file" + std::to_string(i % 13) + ".c\x1b[m\x1b[K\x1b[36m\x1b[K:\x1b[m\x1b[K" +
                std::to_string(i) + "\x1b[36m\x1b[K:\x1b[m\x1b[K    if (\x1b[01;31m\x1b[Kmatch\x1b[m\x1b[K)\x1b[" +
                "012"[i % 3] + "K\r\n";
        coloured += "\x1b[" + std::to_string(31 + i % 7) + "mline " + std::to_string(i) + "\x1b[0;1;4" +
                    std::to_string(i % 8) + "m tail\r\n";
        swedish += "\x1b[3" + std::to_string(i % 8) + "mrad " + std::to_string(i) +
                   ": \xc3\xa5 \xc3\xa4 \xc3\xb6 \xe2\x94\x80\xe2\x94\x80 \xf0\x9f\x98\x80 \xe4\xb8\xad\r\n";
    }
    struct Case {
        const char* name;
        std::string stream;
        std::size_t piece;
    };
    for (const Case& c : {Case{"coloured lines whole", coloured, 0}, Case{"text beyond ASCII in pieces", swedish, 7},
                          Case{"grep's colours with ELs, in pieces that split them", grep, 5},
                          Case{"a scroll region above a progress bar", progress, 4096}}) {
        SCOPED_TRACE(c.name);
        std::string s = c.stream + "\x1b[38;5;" + std::to_string(200) + "mend";
        Terminal reference(25, 80);
        reference.feed(s);
        HostScreen model(25, 80);
        std::size_t piece = c.piece ? c.piece : s.size();
        for (std::size_t at = 0; at < s.size(); at += piece) model.feed(s.data() + at, std::min(piece, s.size() - at));
        EXPECT_EQ(screen_difference(model, reference.vs, 25, 80), "");
        EXPECT_GT(model.bytes_skipped(), s.size() * 9 / 10);
        // The pen: what the next erase leaves behind.
        model.feed("\x1b[K", 3);
        reference.feed("\x1b[K");
        EXPECT_EQ(screen_difference(model, reference.vs, 25, 80), "");
    }
}

TEST(HostScreen, SkipDropsOnlyWhatScrollsOffTheRegion) {
    // Short lines after the cursor is put somewhere: a line is dropped once the line feeds after
    // it fill the region (rows counted from the cursor to the region's bottom, then the region's
    // height, then on the whole screen the 25 lines kept above it), not one line sooner; with the
    // cursor below the region nothing is, and above it the lines written before it comes in stay.
    // 25 rows.
    struct Case {
        const char* name;
        std::string setup;
        int lines;  // the fewest that let the skip drop a line; 0: it never may; -1: not counted
    };
    const Case cases[] = {
        {"whole screen, the cursor anywhere, and the lines kept above it", "\x1b[1;1H", 24 + 25 + 25},
        {"region of rows 5-20, the cursor on row 8", "\x1b[5;20r\x1b[8;1H", 12 + 16},
        {"the same in origin mode", "\x1b[5;20r\x1b[?6h\x1b[4;1H", 12 + 16},
        {"the cursor on the region's bottom row", "\x1b[5;20r\x1b[20;1H", 0 + 16},
        {"the cursor below the region", "\x1b[5;20r\x1b[23;1H", 0},
        {"the cursor above the region", "\x1b[5;20r\x1b[2;1H", -1},
    };
    for (const Case& c : cases) {
        for (int lines : {c.lines - 1, c.lines, c.lines > 0 ? c.lines + 30 : 100}) {
            if (lines < 0) continue;
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(lines) + " lines");
            std::string s = "\x1b[2J" + repeat_lines("frame", 25) + c.setup;
            s += repeat_lines("line", lines);
            s += "\x1b[1;1H";  // ends the run
            Terminal reference(25, 80);
            reference.feed(s);
            HostScreen model(25, 80);
            model.feed(s.data(), s.size());
            EXPECT_EQ(screen_difference(model, reference.vs, 25, 80), "");
            if (c.lines >= 0) {
                EXPECT_EQ(model.bytes_skipped() > 0, c.lines && lines >= c.lines);
            }
        }
    }
}

// --- a screen that shrinks and grows back ---

// A shell's prompt, `seq 1 60` and the prompt again: more lines than the screen holds.
std::string seq_output(int n) {
    std::string s = "s$ seq 1 " + std::to_string(n) + "\r\n";
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\r\n";
    return s + "s$ ";
}

// The rows and the cursor of two screens, or what differs first.
template <class A, class B>
std::string rows_and_cursor_difference(const A& a, VTermPos a_cursor, const B& b, VTermPos b_cursor, int rows) {
    if (a_cursor.row != b_cursor.row || a_cursor.col != b_cursor.col)
        return "cursor " + std::to_string(a_cursor.row) + "," + std::to_string(a_cursor.col) + " vs " +
               std::to_string(b_cursor.row) + "," + std::to_string(b_cursor.col);
    return screen_difference(a, b, rows, 80);
}

VTermPos cursor_of(const HostScreen& m) {
    VTermPos p;
    m.cursor(&p.row, &p.col);
    return p;
}

TEST(HostScreen, AGrownScreenTakesBackTheLinesThatLeftItsTop) {
    // As the terminal outside does: the lines a smaller screen pushed off, and those that scrolled
    // off the whole screen before, come back at the top with the cursor moved down by as many;
    // none comes back after the terminal's own were erased (CSI 3 J) or from a scroll region
    // that leaves rows below it (the terminal keeps none of those), 80 columns throughout.
    enum Expect { as_before, as_if_written_at_the_size, nothing_back };
    struct Case {
        const char* name;
        std::string stream;
        std::vector<int> sizes;  // the rows it is given, one after another, from 25
        Expect expect;
    };
    const Case cases[] = {
        {"shrunk by 5 and grown back", seq_output(60), {20, 25}, as_before},
        {"shrunk in steps and grown back at once", seq_output(60), {22, 20, 17, 25}, as_before},
        // (Fewer lines than the skip needs to drop one: see the next test for what it drops.)
        {"grown past its size", seq_output(40), {30}, as_if_written_at_the_size},
        {"shrunk by 5, grown by 10", seq_output(40), {20, 30}, as_if_written_at_the_size},
        {"scrolled while small, then grown", "", {20}, as_if_written_at_the_size},  // stream below
        {"cleared with the terminal's lines above it", seq_output(60) + "\x1b[H\x1b[2J\x1b[3Js$ ", {20, 25, 30},
         nothing_back},
        {"a scroll region above a status line", "\x1b[1;24r\x1b[24;1H" + seq_output(60) + "\x1b[r\x1b[24;1H",
         {30}, nothing_back},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostScreen model(25, 80);
        model.feed(c.stream.data(), c.stream.size());
        std::string later;
        if (c.stream.empty()) {
            model.resize(20, 80);
            later = seq_output(30);
            model.feed(later.data(), later.size());
        }
        HostScreen before(model.rows(), 80);
        std::string all = c.stream + later;
        before.feed(all.data(), all.size());
        for (int rows : c.sizes) model.resize(rows, 80);
        if (c.stream.empty()) model.resize(30, 80);
        int rows = model.rows();
        switch (c.expect) {
        case as_before:
            EXPECT_EQ(rows_and_cursor_difference(model, cursor_of(model), before, cursor_of(before), rows), "");
            break;
        case as_if_written_at_the_size: {
            HostScreen fresh(rows, 80);
            fresh.feed(all.data(), all.size());
            EXPECT_EQ(rows_and_cursor_difference(model, cursor_of(model), fresh, cursor_of(fresh), rows), "");
            break;
        }
        case nothing_back:
            // The rows it had and the cursor where it was, blank rows below.
            EXPECT_EQ(rows_and_cursor_difference(model, cursor_of(model), before, cursor_of(before), 25), "");
            for (int row = 25; row < rows; ++row) {
                VTermScreenCell cell;
                model.cell(row, 0, &cell);
                EXPECT_EQ(cell.chars[0], 0u) << "row " << row;
            }
            break;
        }
    }
}

TEST(HostScreen, AScreenGrownAfterLongOutputGetsTheTerminalsLinesBack) {
    // Most of a long output is skipped, yet the lines that come back when the screen grows (up to
    // its height) are the terminal's: cells and cursor as a libvterm fed every byte, which keeps
    // every line that leaves the top of the whole screen, has them. 25x80.
    struct Case {
        const char* name;
        std::string stream;
        std::vector<int> sizes;  // the rows it is given, one after another
        bool skips;
    };
    const std::string long_output = seq_output(30000);
    const Case cases[] = {
        {"shrunk by 5 and grown back", long_output, {20, 25}, true},
        {"grown by its height", repeat_lines("before", 25) + repeat_lines("output", 20000), {50}, true},
        {"shrunk, then grown past its size", long_output, {20, 40}, true},
        // The lines behind the alternate screen stay the terminal's whatever scrolls on it.
        {"long output on the alternate screen", seq_output(60) + "\x1b[?1049h" + long_output + "\x1b[?1049l",
         {50}, true},
        // A region's own lines are not kept, and take none of those kept with them.
        {"a scroll region at the top scrolled by 5 at once", seq_output(60) + "\x1b[1;20r\x1b[5S\x1b[r\x1b[25;1H",
         {50}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostScreen model(25, 80);
        model.feed(c.stream.data(), c.stream.size());
        Terminal outside(25, 80);
        outside.keep_history();
        outside.feed_keeping_history(c.stream);
        for (int rows : c.sizes) {
            model.resize(rows, 80);
            outside.resize(rows, 80);
        }
        EXPECT_EQ(model.bytes_skipped() > c.stream.size() / 2, c.skips);
        EXPECT_EQ(rows_and_cursor_difference(model, cursor_of(model), outside.vs, outside.cursor(), model.rows()), "");
    }
}

TEST(HostScreen, ALineTakenBackAtAnotherWidthIsCutOrFilled) {
    // Pushed at 80 columns and taken back at 41 (a wide character in its last column would be
    // written past the row), and pushed at 40 and taken back at 80.
    HostScreen model(5, 80);
    std::string wide = std::string(40, 'a') + "\xe4\xb8\xad" + std::string(38, 'b') + "\r\n";
    std::string s = wide + "2\r\n3\r\n4\r\n5";
    model.feed(s.data(), s.size());
    model.resize(4, 80);
    model.resize(4, 41);
    model.resize(5, 41);
    VTermScreenCell cell;
    model.cell(0, 39, &cell);
    EXPECT_EQ(cell.chars[0], static_cast<std::uint32_t>('a'));
    model.cell(0, 40, &cell);
    EXPECT_EQ(cell.chars[0], 0u) << "half of a wide character";
    EXPECT_EQ(cell.width, 1);
    int row, col;
    model.cursor(&row, &col);
    EXPECT_EQ(row, 4);

    HostScreen narrow(5, 40);
    std::string t = std::string(40, 'c') + "\r\n2\r\n3\r\n4\r\n5";
    narrow.feed(t.data(), t.size());
    narrow.resize(4, 40);
    narrow.resize(4, 80);
    narrow.resize(5, 80);
    narrow.cell(0, 39, &cell);
    EXPECT_EQ(cell.chars[0], static_cast<std::uint32_t>('c'));
    for (int c = 40; c < 80; ++c) {
        narrow.cell(0, c, &cell);
        ASSERT_EQ(cell.chars[0], 0u) << "column " << c;
        ASSERT_EQ(cell.width, 1);
    }
}

// --- restoring a terminal a resident copy drew on ---

struct RestoreCase {
    const char* name;
    std::string stream;
    bool saves_cursor;  // the program saved a cursor (libvterm starts with a zeroed pen in the slot)
};

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::vector<RestoreCase> restore_cases() {
    std::string shell;
    for (int i = 0; i < 40; ++i)
        shell += "\x1b[1;32muser@host\x1b[0m:\x1b[1;34m~/src\x1b[0m$ ls -l\r\n-rw-r--r-- 1 user user " +
                 std::to_string(i * 37) + " file" + std::to_string(i) + ".txt\r\n";
    // The prompt, then a command typed to the last column: the wrap is still to come.
    shell += "\x1b[1;32muser@host\x1b[0m$ " + repeat("x", 80 - 11);

    std::string vim = "\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[H\x1b[2J\x1b[1;24r";
    for (int i = 1; i <= 24; ++i)
        vim += "\x1b[" + std::to_string(i) + ";1H\x1b[38;5;" + std::to_string(100 + i) + "m" +
               std::to_string(i) + "\x1b[0m  int x" + std::to_string(i) + " = \x1b[38;2;200;100;50m" +
               std::to_string(i * i) + "\x1b[0m;";
    vim += "\x1b[r\x1b[25;1H\x1b[7m-- INSERT --\x1b[0m\x1b[K\x1b[12;9H\x1b[?25h\x1b[1;3m";

    std::string origin = "\x1b[2J\x1b[H" + repeat("background line\r\n", 24) +
                         "\x1b[5;15r\x1b[?6h\x1b[H" + repeat("inside the region, scrolling\r\n", 30) +
                         "\x1b[3;7H\x1b[4h\x1b[20h\x1b(0lqk\x1b[44m";

    std::string wide = "\x1b[2J\x1b[H\xe4\xb8\xad\xe6\x96\x87 text e\xcc\x81 \xc3\xa5\xc3\xa4\xc3\xb6\r\n" +
                       repeat("\xef\xbc\xa1", 39) + "x\xe4\xb8\xad\r\n\x1b[41m\x1b[K\x1b[0m\x1b[5;79H\xe4\xb8\xad" +
                       "\x1b[10;10H\x1b#6double\x1b[11;1H\x1b" "7\x1b[22;5H\x1b[7m\xf0\x9f\x98\x80" +
                       "\x1b[1;3;4:3;5;7;9;12m\x1b[38;2;1;2;3;48;2;4;5;6mall";
    return {{"shell", shell, false},
            {"vim on the alternate screen", vim, true},
            {"scroll region with origin mode", origin + "\x1b" "7\x1b[2;2H", true},
            {"wide characters", wide, true}};
}

// A resident copy's pop-up: a box in its own colours, and modes it may leave changed.
const std::string garbage =
    "\x1b[?25h\x1b[0;1;33;44m\x1b[?7l\x1b[r\x1b[?6l\x1b[4l\x1b(B\x1b[20l\x1b[6;10H\xe2\x95\x94" +
    repeat("\xe2\x95\x90", 40) + "\xe2\x95\x97\x1b[7;10H\xe2\x95\x91 Tamburo " + repeat(" ", 31) +
    "\xe2\x95\x91\x1b[8;10H" + repeat("#", 42) + "\x1b[?1l\x1b>\x1b[?2004l\x1b[?1000l\x1b[?1006l\x1b[3;10r" +
    "\x1b[?6h\x1b" "7\x1b(0\x1b[4h\x1b[2;2Hqqq\x1b[?1049l\x1b[?1049h\x1b[J\x1b[38;5;1m";

// What a continuation shows: the saved cursor, the pending wrap, the pen, the modes, the region.
const std::string continuation = "AB" + repeat("wrapping text ", 12) + "\r\n\x1b[K" +
                                 repeat("scroll\r\n", 3) + "\x1b[1;1Hq\x1b[@Z\x1b[" +
                                 "?1$p\x1b[?2004$p\x1b[?1000$p\x1b[?1006$p\x1bP$qm\x1b\\\x1bP$qr\x1b\\";
// And where the program saved a cursor: DECRC, and the way back from the alternate screen.
const std::string saved_continuation = "\x1b" "8CD\x1b[?1049lafter" + continuation;

TEST(HostScreen, RestoreSequencePutsTheTerminalBackExactly) {
    for (const RestoreCase& c : restore_cases()) {
        SCOPED_TRACE(c.name);
        for (unsigned seed = 0; seed < 20; ++seed) {
            Streams gen(seed);
            HostScreen model(25, 80);
            for (const std::string& piece : gen.pieces(c.stream)) model.feed(piece.data(), piece.size());
            Terminal untouched(25, 80), real(25, 80);
            untouched.feed(c.stream);
            real.feed(c.stream);
            real.feed(garbage);
            ASSERT_NE(screen_difference(real.vs, untouched.vs, 25, 80), "");
            real.feed(model.restore_sequence());
            ASSERT_EQ(screen_difference(real.vs, untouched.vs, 25, 80), "") << "after the repaint";
            ASSERT_EQ(real.cursor().row, untouched.cursor().row);
            ASSERT_EQ(real.cursor().col, untouched.cursor().col);
            // The program goes on: both terminals take the same bytes the same way.
            const std::string& go_on = c.saves_cursor ? saved_continuation : continuation;
            std::string a = real.ask(go_on), b = untouched.ask(go_on);
            ASSERT_EQ(a, b) << "the modes and the pen after the repaint";
            ASSERT_EQ(screen_difference(real.vs, untouched.vs, 25, 80), "") << "after the continuation";
            ASSERT_EQ(real.cursor().col, untouched.cursor().col);
            ASSERT_EQ(real.cursor().row, untouched.cursor().row);
        }
    }
}

TEST(HostScreen, SnapshotIsCodePage437WithPcAttributes) {
    HostScreen model(30, 100);
    const std::string s =
        "\x1b[2;3H\x1b[31;44mR\x1b[0;1;32mG\x1b[0;7mV\x1b[0m\xc3\xa5\xe4\xb8\xad\xe2\x95\x94\xe2\x82\xac"
        "\x1b[38;5;196;48;2;0;0;170mX\x1b[0;97;100mB\x1b[28;90Hfar\x1b[4;6H";
    model.feed(s.data(), s.size());
    std::uint8_t cells[4000];
    int x = 0, y = 0;
    model.snapshot_cp437(cells, &x, &y);
    struct Expected {
        int col;
        std::uint8_t ch, attr;
    };
    const Expected row2[] = {
        {1, ' ', 0x07},   // erased
        {3, 'R', 0x14},   // red on blue: PC red 4, blue 1
        {4, 'G', 0x0A},   // bold green shows bright
        {5, 'V', 0x70},   // reverse
        {6, 0x86, 0x07},  // a-ring
        {7, '?', 0x07},   // a wide character code page 437 lacks
        {8, ' ', 0x07},   // its right half
        {9, 0xC9, 0x07},  // box drawing
        {10, '?', 0x07},  // the euro sign
        {11, 'X', 0x14},  // 256-colour red on RGB blue: the nearest, red on blue
        {12, 'B', 0x8F},  // bright white on bright black
    };
    for (const Expected& e : row2) {
        const std::uint8_t* cell = cells + ((2 - 1) * 80 + e.col - 1) * 2;
        EXPECT_EQ(cell[0], e.ch) << "column " << e.col;
        EXPECT_EQ(cell[1], e.attr) << "column " << e.col;
    }
    EXPECT_EQ(x, 6);
    EXPECT_EQ(y, 4);
    model.feed("\x1b[28;95H", 8);  // beyond 80x25: held at the edge
    model.snapshot_cp437(cells, &x, &y);
    EXPECT_EQ(x, 80);
    EXPECT_EQ(y, 25);
}

TEST(HostScreen, RepaintGivesEveryLookBackAsTheProgramGaveIt) {
    // A word in each look; the repaint must write the look exactly so (libvterm alone drops dim,
    // conceal, overline and underline colours, keeps 38;5;1 as 31, and reads 58;5;1 as blink
    // and bold).
    struct LookCase {
        const char* sgr;
        const char* repainted;
    };
    const LookCase cases[] = {
        {"2", "\x1b[0;2m"},
        {"1;2", "\x1b[0;1;2m"},
        {"8", "\x1b[0;8m"},
        {"53", "\x1b[0;53m"},
        {"4:4", "\x1b[0;4:4m"},
        {"4:5", "\x1b[0;4:5m"},
        {"6", "\x1b[0;6m"},
        {"4;58;5;1", "\x1b[0;4m\x1b[58:5:1m"},
        {"4;58;2;255;0;0", "\x1b[0;4m\x1b[58:2::255:0:0m"},
        {"4:3;58:5:2", "\x1b[0;4:3m\x1b[58:5:2m"},
        {"4:3;58:2::1:2:3", "\x1b[0;4:3m\x1b[58:2::1:2:3m"},
        {"31", "\x1b[0;31m"},
        {"38;5;1", "\x1b[0m\x1b[38;5;1m"},
        {"38:5:1", "\x1b[0m\x1b[38;5;1m"},
        {"91;100", "\x1b[0;91;100m"},
        {"38;5;9", "\x1b[0m\x1b[38;5;9m"},
        {"38;2;1;2;3;48;5;17", "\x1b[0m\x1b[38;2;1;2;3m\x1b[48;5;17m"},
        {"1;2;22;3", "\x1b[0;3m"},
        {"53;55;8;28;9", "\x1b[0;9m"},
    };
    for (const LookCase& c : cases) {
        SCOPED_TRACE(c.sgr);
        HostScreen model(25, 80);
        const std::string s = std::string("\x1b[3;5H\x1b[") + c.sgr + "mword\x1b[0m";
        model.feed(s.data(), s.size());
        std::string out = model.restore_sequence();
        EXPECT_NE(out.find(std::string(c.repainted) + "word"), std::string::npos) << out.substr(0, 200);
    }
    // The look stays with the cell through what libvterm does with cells: a scroll, an erase
    // in the pen (the erased cells keep its background), the cursor saved and restored.
    HostScreen model(25, 80);
    const std::string s = "\x1b[3;1H\x1b[2;53;58:5:3mabc\x1b" "7\x1b[0;44m\x1b[K\r\n\x1b" "8def\x1b[25;1H\n\n";
    model.feed(s.data(), s.size());
    std::string out = model.restore_sequence();
    EXPECT_NE(out.find("\x1b[0;2;53m\x1b[58:5:3mabcdef"), std::string::npos) << out.substr(0, 200);
    EXPECT_NE(out.find("\x1b[0;44m\x1b[74X"), std::string::npos) << out.substr(0, 200);
}

TEST(HostScreen, LooksNoCellUsesAreLetGoAndTheOnesInUseStay) {
    // More looks than the model keeps, one after another in the same cell; a look on the screen,
    // one on the other buffer and the pen stay what they were.
    HostScreen model(25, 80);
    std::string s = "\x1b[1;1H\x1b[2;38;2;9;9;9mkept\x1b[?1049h\x1b[1;1H\x1b[53malt\x1b[0m";
    for (int i = 0; i < 70000; ++i)
        s += "\x1b[2;1H\x1b[38;2;" + std::to_string(i >> 16) + ";" + std::to_string(i >> 8 & 255) + ";" +
             std::to_string(i & 255) + "mx";
    s += "\x1b[8m";
    model.feed(s.data(), s.size());
    std::string alt = model.restore_sequence();
    // (libvterm clears the alternate screen in the pen, and 53 adds to it.)
    EXPECT_NE(alt.find("\x1b[0;2;53m\x1b[38;2;9;9;9malt"), std::string::npos);
    EXPECT_NE(alt.find("\x1b[38;2;1;17;111mx"), std::string::npos);  // the last of them, 69999
    EXPECT_NE(alt.find("\x1b[0;8m\x1b[38;2;1;17;111m\x1b[?1l"), std::string::npos) << "the pen";
    model.feed("\x1b[?1049l", 8);
    EXPECT_NE(model.restore_sequence().find("\x1b[0;2m\x1b[38;2;9;9;9mkept"), std::string::npos);
}

TEST(HostScreen, PlainModesForThePopupAndTheProgramsModesBack) {
    // What vim, htop or a program with every keyboard mode turns on, asked of a terminal after
    // the pop-up's plain sequence and after the repaint.
    const std::string program =
        "\x1b[?1h\x1b=\x1b[?2004h\x1b[?1004h\x1b[?1002h\x1b[?1006h\x1b[>4;2m\x1b[>1u\x1b[?5h";
    Terminal terminal(25, 80);
    HostScreen model(25, 80);
    terminal.feed(program);
    model.feed(program.data(), program.size());
    auto on = [&](int mode) {
        return terminal.ask("\x1b[?" + std::to_string(mode) + "$p").find(";1$y") != std::string::npos;
    };
    const std::string plain = model.plain_modes_sequence();
    terminal.feed(plain);
    for (int mode : {1, 2004, 1004, 1002, 1006, 5}) EXPECT_FALSE(on(mode)) << "mode " << mode << " in the pop-up";
    EXPECT_NE(plain.find("\x1b>"), std::string::npos);
    EXPECT_NE(plain.find("\x1b[>4;0m"), std::string::npos);
    EXPECT_NE(plain.find("\x1b[>0u"), std::string::npos);
    const std::string back = model.restore_sequence(false);
    terminal.feed(back);
    for (int mode : {1, 2004, 1004, 1002, 1006, 5}) EXPECT_TRUE(on(mode)) << "mode " << mode << " after";
    EXPECT_NE(back.find("\x1b="), std::string::npos);
    EXPECT_NE(back.find("\x1b[>4;2m"), std::string::npos);
    // Without the cells: the terminal kept them.
    EXPECT_EQ(back.find("\x1b[2K"), std::string::npos);

    // A program that set nothing: the pop-up changes nothing but the keyboard flags it pushes.
    HostScreen shell(25, 80);
    EXPECT_EQ(shell.plain_modes_sequence(), "\x1b[>0u");
}

TEST(HostScreen, ThePopupShowsTheCursorInTheTerminalsStyleAndTheProgramsComesBack) {
    // As htop (hidden) or an editor in insert mode (a bar) leaves it; then one that chose the
    // terminal's own style and shows its cursor, which the pop-up leaves alone.
    struct Case {
        const char* program;
        bool shown;         // by the program
        const char* style;  // as the terminal reports it after the program
    } cases[] = {
        {"\x1b[?25l\x1b[4 q", false, "4 q"},
        {"\x1b[6 q", true, "6 q"},
        {"\x1b[?25l", false, "1 q"},
        {"\x1b[4 q\x1b[0 q", true, "1 q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.program)));
        Terminal terminal(25, 80);
        HostScreen model(25, 80);
        terminal.feed(c.program);
        model.feed(c.program, std::strlen(c.program));
        auto shown = [&] { return terminal.ask("\x1b[?25$p").find(";1$y") != std::string::npos; };
        auto style = [&] {
            std::string r = terminal.ask("\x1bP$q q\x1b\\");
            std::size_t at = r.find("$r");
            return at == std::string::npos ? r : r.substr(at + 2, r.find('\x1b', at) - at - 2);
        };
        ASSERT_EQ(shown(), c.shown);
        ASSERT_EQ(style(), c.style);
        terminal.feed(model.plain_modes_sequence());
        EXPECT_TRUE(shown()) << "in the pop-up";
        EXPECT_EQ(style(), "1 q") << "in the pop-up";  // libvterm's own style
        terminal.feed(model.restore_sequence(false));
        EXPECT_EQ(shown(), c.shown) << "after";
        EXPECT_EQ(style(), c.style) << "after";
    }
}

TEST(HostScreen, TheCursorStyleComesBackAsTheProgramWroteIt) {
    // The style a repaint gives is the program's own parameter: 0 is the terminal's default
    // style, which a blinking block (1) is not on a terminal set to another.
    struct Case {
        const char* program;
        const char* back;  // the style in the repaint, "" for none
    } cases[] = {
        {"", ""},
        {"\x1b[4 q", "\x1b[4 q"},
        {"\x1b[5 q\x1b[0 q", "\x1b[0 q"},
        {"\x1b[2 q\x1b[ q", "\x1b[0 q"},
        {"\x1b[3 q\x1b[9 q", "\x1b[3 q"},  // beyond the styles: the last one stands
        {"\x1b[6 q\x1b" "c", "\x1b[0 q"},  // a full reset gives the terminal's own back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.program)));
        HostScreen model(25, 80);
        model.feed(c.program, std::strlen(c.program));
        for (bool repaint : {true, false}) {
            const std::string back = model.restore_sequence(repaint);
            std::size_t at = back.find(" q");
            std::string style = at == std::string::npos ? "" : back.substr(back.rfind('\x1b', at), at + 2 - back.rfind('\x1b', at));
            EXPECT_EQ(style, c.back);
            if (at != std::string::npos) {
                EXPECT_EQ(back.find(" q", at + 1), std::string::npos);
            }
        }
    }
}

TEST(HostScreen, SoftResetActsAsOnATerminal) {
    // A program left a region, origin and insert mode, application cursor keys, line drawing, a
    // pen and a saved cursor; `reset` then sends CSI ! p among its strings.
    HostScreen model(10, 20);
    const std::string before =
        "\x1b[3;8r\x1b[?6h\x1b[4h\x1b[?1h\x1b(0\x1b[2;2H\x1b[1;31m\x1b" "7\x1b[4;5HXYZ\x1b[3D\x1b[!p";
    model.feed(before.data(), before.size());
    int row, col;
    model.cursor(&row, &col);
    EXPECT_EQ(row * 100 + col, 5 * 100 + 4) << "the cursor stays";
    const HostScreen::Modes& m = model.modes();
    EXPECT_EQ(std::to_string(m.scroll_top) + "," + std::to_string(m.scroll_bottom) + " om" +
                  std::to_string(m.origin) + " irm" + std::to_string(m.insert) + " ck" + std::to_string(m.cursor_keys) +
                  " G0" + m.charset[0],
              "0,-1 om0 irm0 ck0 G0B");
    // Typed over, not inserted; ASCII, in the default pen.
    model.feed("qq", 2);
    VTermScreenCell cell;
    std::string row_text;
    for (int c = 4; c < 7; ++c) {
        model.cell(5, c, &cell);
        row_text += static_cast<char>(cell.chars[0]);
    }
    EXPECT_EQ(row_text, "qqZ");
    model.cell(5, 4, &cell);
    EXPECT_FALSE(cell.attrs.bold);
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&cell.fg));
    // Absolute positions, the whole screen scrolls, and the saved cursor is home in the default pen.
    const std::string after = "\x1b[1;1HA\x1b[10;1H\n\x1b" "8B";
    model.feed(after.data(), after.size());
    model.cursor(&row, &col);
    EXPECT_EQ(row * 100 + col, 1);
    model.cell(0, 0, &cell);
    EXPECT_EQ(cell.chars[0], static_cast<std::uint32_t>('B'));
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&cell.fg));
    model.cell(4, 4, &cell);
    EXPECT_EQ(cell.chars[0], static_cast<std::uint32_t>('q')) << "the rows scrolled up by one";
    // And a repaint gives a terminal the same screen.
    Terminal terminal(10, 20);
    terminal.feed(model.restore_sequence());
    EXPECT_EQ(screen_difference(model, terminal.vs, 10, 20), "");
}

// The keyboard flags a program leaves pushed, counted on the stack of the screen it pushed them
// on, as a terminal with the extended keyboard protocol keeps them.
TEST(HostScreen, KeyboardFlagsAreCountedPerScreen) {
    struct Case {
        const char* stream;
        int main_pushes, alternate_pushes;
        bool main_set, alternate_set;
    };
    const Case cases[] = {
        {"\x1b[>1u\x1b[>3u\x1b[<u", 1, 0, false, false},
        {"\x1b[>1u\x1b[?1049h\x1b[>1u\x1b[>9u\x1b[>1u\x1b[<2u", 1, 1, false, false},
        // A pop past the bottom empties the stack, and the flags set in place with it.
        {"\x1b[=1u\x1b[>1u\x1b[<5u\x1b[=3;1u", 0, 0, true, false},
        {"\x1b[>1u\x1b[=3;2u\x1b[?1049h\x1b[=1u\x1b[?1049l", 1, 0, false, true},
        // A full reset clears the stacks; a query or a restored cursor changes nothing.
        {"\x1b[>1u\x1b[?1049h\x1b[>1u\x1b" "c\x1b[?u\x1b[u", 0, 0, false, false},
    };
    for (const Case& c : cases) {
        HostScreen model(10, 20);
        model.feed(c.stream, std::strlen(c.stream));
        const HostScreen::Modes& m = model.modes();
        EXPECT_EQ(std::to_string(m.keyboard_pushes[0]) + "/" + std::to_string(m.keyboard_pushes[1]) + " set " +
                      std::to_string(m.keyboard_flags_set[0]) + "/" + std::to_string(m.keyboard_flags_set[1]),
                  std::to_string(c.main_pushes) + "/" + std::to_string(c.alternate_pushes) + " set " +
                      std::to_string(c.main_set) + "/" + std::to_string(c.alternate_set))
            << ::testing::PrintToString(std::string(c.stream));
    }
}

TEST(HostScreen, ReadingTheModesLeavesTheCursorOnADoubleWidthRow) {
    // The cursor past the middle of a row made double-width afterwards: libvterm keeps it there
    // (and writes the next glyph there) until a CSI clamps it to the row's width.
    const std::string stream = "\x1b[2;15H\x1b#6";
    Terminal reference(5, 20);
    reference.feed(stream + "X");
    HostScreen model(5, 20);
    model.feed(stream.data(), stream.size());
    model.modes();
    model.restore_sequence();
    model.feed("X", 1);
    EXPECT_EQ(screen_difference(model, reference.vs, 5, 20), "");
    int row, col;
    model.cursor(&row, &col);
    EXPECT_EQ(row * 100 + col, reference.cursor().row * 100 + reference.cursor().col);
}

// --- what breaks libvterm 0.1.4 ---

TEST(HostScreen, InputThatBreaksLibvtermIsGuarded) {
    const std::string many_params = "\x1b[" + repeat("1;", 40) + "m\x1b[" + repeat("5:", 30) + "H";
    const std::string cases[] = {
        many_params,
        "\x1b[5b",                                   // REP on a fresh screen
        "e\xcc\x81\x1b[5D\xcc\x81\x1b[3b",           // REP after a zero-width glyph
        "\x1b[2J\xe2\x80\x8b\x1b[99b",               // and after a zero-width space
        "\x1b[1;78H\xe8\xaf\x9a\x1b[9b\x1b[2;2H\xe8\xaf\x9a\x1b[99b",  // a wide glyph repeated to the margin
        "\x1b[4h\xc2\x80\xc2\x9f\xc2\x85 C1 as UTF-8 with insert mode",
        "\xe4\xb8",                                  // an incomplete sequence at the end
        "\xe4\xb8\x1b[H\xf0\x9f\x98\r\n\xc3",        // and interrupted ones
        "\xff\xfe\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",  // invalid, overlong, surrogate, beyond U+10FFFF
        "\x1b]0;" + repeat("long title ", 100000) + "\x07",
        "\x1bP" + repeat("q", 100000),
        repeat("\x1b[", 1000) + repeat("9", 100000) + "b",
    };
    for (const std::string& c : cases) {
        HostScreen model(25, 80);
        model.feed(c.data(), c.size());
        // Split into single bytes too: the pieces meet again before libvterm sees them.
        HostScreen split(25, 80);
        for (char ch : c) split.feed(&ch, 1);
        EXPECT_EQ(screen_difference(model, split, 25, 80), "");
        model.restore_sequence();
    }
    // A smaller screen: libvterm moves a high cursor on a full screen above the top, and clips a
    // low scroll region upside down; the next line feeds then write outside the screen.
    HostScreen full(28, 80);
    full.feed("\x1b#8\x1b[1;1H", 8);
    full.resize(13, 80);
    full.feed("\r\nx\r\n", 5);
    int row = -1, col = -1;
    full.cursor(&row, &col);
    EXPECT_EQ(row, 2);
    HostScreen region(28, 80);
    region.feed("\x1b[20;25r\x1b[22;5H", 15);
    region.resize(13, 80);
    region.feed(repeat("line\r\n", 30).data(), 30 * 6);
    region.cursor(&row, &col);
    EXPECT_EQ(row, 12);
    // And brings a cursor saved on the larger screen back outside the smaller one.
    for (const char* restore : {"\x1b" "8", "\x1b[?1048l", "\x1b[?1049l"}) {
        HostScreen saved(28, 80);
        std::string save = std::string("\x1b[20;70H") + (restore[2] == '?' ? "\x1b[?1049h" : "\x1b" "7");
        saved.feed(save.data(), save.size());
        saved.resize(10, 40);
        saved.feed(restore, std::strlen(restore));
        saved.feed("text", 4);  // from the last column: 't' there, the rest on a new bottom line
        saved.cursor(&row, &col);
        EXPECT_EQ(row * 100 + col, 9 * 100 + 3) << restore;
    }
    // A wide character on a screen one column wide.
    HostScreen narrow(1, 1);
    narrow.feed("\xe8\xaf\x9a\x1b#6\xe8\xaf\x9a", 9);
    narrow.resize(3, 1);
    narrow.feed("\xe8\xaf\x9a", 3);
    narrow.restore_sequence();
    // A 3 MB write of text without line ends, and of wide text.
    for (const std::string& unit : {std::string("x"), std::string("\xe4\xb8\xad")}) {
        std::string big = repeat(unit, (3 << 20) / static_cast<int>(unit.size()));
        HostScreen model(25, 80);
        model.feed(big.data(), big.size());
        int row, col;
        model.cursor(&row, &col);
        EXPECT_EQ(row, 24);
    }
}

}  // namespace
