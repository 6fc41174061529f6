// The session host's screen model: libvterm fed through the guard and the skip, with the modes
// beside it, repainted and read back (the parts are in this folder, a file each).
#include "host/screen/model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/screen/impl.h"

HostScreen::Impl::Impl(int r, int c)
    : rows(std::clamp(r, 1, static_cast<int>(arg_max))), cols(std::clamp(c, min_cols, static_cast<int>(arg_max))) {
    vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(
        vt,
        [](const char* s, std::size_t len, void* user) {
            auto* self = static_cast<Impl*>(user);
            if (self->capturing) self->captured.append(s, len);
        },
        this);
    vs = vterm_obtain_screen(vt);
    st = vterm_obtain_state(vt);
    screen_callbacks.damage = [](VTermRect rect, void* user) {
        static_cast<Impl*>(user)->last_damage = rect;
        return 1;
    };
    screen_callbacks.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
        auto* self = static_cast<Impl*>(user);
        switch (prop) {
        case VTERM_PROP_CURSORVISIBLE: self->visible = val->boolean; break;
        case VTERM_PROP_ALTSCREEN: self->altscreen = val->boolean; break;
        case VTERM_PROP_REVERSE: self->reverse_screen = val->boolean; break;
        default: break;
        }
        return 1;
    };
    // A push is held until libvterm moves the rows it made room for: it pushes from a scroll
    // region that starts at the top too, but a terminal keeps only what leaves the whole screen
    // (or a screen made smaller), and only that is kept here.
    push_line = [](int n, const VTermScreenCell* cells, void* user) {
        auto& p = static_cast<Impl*>(user)->pushed;
        if (p.stale > 0) {
            --p.stale;
            return 1;
        }
        if (p.held == p.slots) return 1;  // no move pushes more rows than a screen has
        int kept = std::min(n, p.width);
        if (p.held == 0) {
            std::copy_n(cells, kept, p.cells.get() + static_cast<std::ptrdiff_t>(p.next) * p.width);
            p.widths[p.next] = kept;
        } else {
            std::copy_n(cells, kept, p.spill.get() + static_cast<std::ptrdiff_t>(p.held - 1) * p.width);
            p.spill_widths[p.held - 1] = kept;
        }
        ++p.held;
        return 1;
    };
    screen_callbacks.moverect = [](VTermRect dest, VTermRect src, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto& p = self->pushed;
        if (p.held == 0) return 0;
        if (self->resizing || (dest.start_row == 0 && src.end_row == self->rows)) {
            for (int i = 1; i < p.held; ++i) {
                int slot = (p.next + i) % p.slots;
                p.widths[slot] = p.spill_widths[i - 1];
                std::copy_n(p.spill.get() + static_cast<std::ptrdiff_t>(i - 1) * p.width, p.widths[slot],
                            p.cells.get() + static_cast<std::ptrdiff_t>(slot) * p.width);
            }
            p.next = (p.next + p.held) % p.slots;
            p.count = std::min(p.count + p.held, p.slots - 1);  // one slot free for the next push
        }
        p.held = 0;
        return 0;  // libvterm marks the rows damaged as before
    };
    screen_callbacks.sb_popline = [](int n, VTermScreenCell* cells, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto& p = self->pushed;
        if (p.count == 0) return 0;
        p.next = (p.next + p.slots - 1) % p.slots;
        --p.count;
        // A line pushed at another width is cut or filled with erased cells; libvterm writes the
        // right half of a wide character past the row when it starts in the last column.
        int kept = std::min(n, p.widths[p.next]);
        std::copy_n(p.cells.get() + static_cast<std::ptrdiff_t>(p.next) * p.width, kept, cells);
        VTermScreenCell blank{};
        blank.width = 1;
        vterm_state_get_default_colors(self->st, &blank.fg, &blank.bg);
        std::fill(cells + kept, cells + n, blank);
        if (cells[n - 1].width == 2) cells[n - 1] = blank;
        return 1;
    };
    screen_callbacks.sb_pushline = push_line;
    vterm_screen_set_callbacks(vs, &screen_callbacks, this);
    keep_pushed_lines(rows + 1, cols);
    vterm_screen_enable_altscreen(vs, 1);
    vterm_screen_reset(vs, 1);
    args.reserve(arg_limit);
    region.bottom = rows - 1;
}

HostScreen::Impl::~Impl() {
    vterm_free(vt);
    if (probe) vterm_free(probe);
}

void HostScreen::Impl::write_model(const char* bytes, std::size_t n) {
    parsed += n;
    // libvterm reads every cell of a line it pushes: not asked for in a scroll region known to
    // leave rows below it (libvterm has the callbacks by address and reads them as it goes).
    bool whole = region_dirty || resizing || (region.top == 0 && region.bottom == rows - 1);
    screen_callbacks.sb_pushline = whole ? push_line : nullptr;
    vterm_input_write(vt, bytes, n);
}

void HostScreen::Impl::flush_pending() {
    if (pending.empty()) return;
    write_model(pending.data(), pending.size());
    pending.clear();
}

void HostScreen::Impl::sync() {
    if (run_active) end_run();
    flush_pending();
}

std::string HostScreen::Impl::query(const char* request) {
    sync();
    capturing = true;
    captured.clear();
    vterm_input_write(vt, request, std::strlen(request));
    capturing = false;
    return captured;
}

// The store of pushed lines laid out anew for at least `slots` lines of `width` cells, the newest
// kept; left as it is when it has the room. Its pages are touched only as lines are pushed.
void HostScreen::Impl::keep_pushed_lines(int slots, int width) {
    if (pushed.slots >= slots && pushed.width >= width) return;
    PushedLines next;
    next.slots = slots = std::max(slots, pushed.slots);
    next.width = width = std::max(width, pushed.width);
    next.cells.reset(new VTermScreenCell[static_cast<std::size_t>(slots) * width]);
    next.widths.assign(slots, 0);
    next.spill.reset(new VTermScreenCell[static_cast<std::size_t>(slots - 1) * width]);
    next.spill_widths.assign(slots - 1, 0);
    next.count = std::min(pushed.count, slots - 1);
    for (int i = next.count; i-- > 0;) {
        int from = (pushed.next + pushed.slots - 1 - i) % pushed.slots, to = next.next++;
        next.widths[to] = std::min(pushed.widths[from], width);
        std::copy_n(pushed.cells.get() + static_cast<std::ptrdiff_t>(from) * pushed.width, next.widths[to],
                    next.cells.get() + static_cast<std::ptrdiff_t>(to) * width);
    }
    next.next %= slots;
    next.stale = pushed.stale;
    pushed = std::move(next);
}

// The terminal outside holds lines above its screen that the model never saw (or none at all):
// the lines kept would come back where the terminal has others.
void HostScreen::Impl::forget_pushed_lines(int stale_rows) {
    pushed.count = pushed.held = 0;
    pushed.stale = stale_rows;
}

void HostScreen::Impl::resize(int r, int c) {
    sync();
    int old_rows = rows, old_cols = cols;
    rows = std::clamp(r, 1, static_cast<int>(arg_max));
    cols = std::clamp(c, min_cols, static_cast<int>(arg_max));
    // A smaller screen pushes its top lines at the old width, a larger one takes them back at the new.
    keep_pushed_lines(std::max(old_rows, rows) + 1, std::max(old_cols, cols));
    resizing = true;
    screen_callbacks.sb_pushline = push_line;
    vterm_set_size(vt, rows, cols);
    resizing = false;
    // libvterm 0.1.4 moves the cursor up by the lines a smaller screen pushes off, past the top
    // when the cursor was high on a full screen; and it clips a scroll region to the new bottom,
    // which can leave it upside down. Either way the next line feed writes outside the screen.
    VTermPos pos;
    vterm_state_get_cursorpos(st, &pos);
    auto tb = reply_numbers(query("\x1bP$qr\x1b\\"));
    std::string repair;
    auto lr = reply_numbers(query("\x1bP$qs\x1b\\"));
    if (tb.size() >= 3 && tb[2] <= tb[1]) repair += "\x1b[r";  // homes the cursor, put back below
    if (lr.size() >= 3 && lr[2] <= lr[1]) repair += "\x1b[s";
    if (pos.row < 0 || pos.col < 0 || !repair.empty()) {
        append_cup(repair, std::clamp(pos.row, 0, rows - 1) + 1, std::clamp(pos.col, 0, cols - 1) + 1);
        write_model(repair.data(), repair.size());
    }
    region_dirty = true;
    text_last = false;
}

// ---------------------------------------------------------------------------------------------

HostScreen::HostScreen(int rows, int cols) : impl_(std::make_unique<Impl>(rows, cols)) {
    rows_ = impl_->rows;
    cols_ = impl_->cols;
}

HostScreen::~HostScreen() = default;

void HostScreen::feed(const char* bytes, std::size_t n) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes);
    impl_->feed(p, p + n);
}

void HostScreen::resize(int rows, int cols) {
    impl_->resize(rows, cols);
    rows_ = impl_->rows;
    cols_ = impl_->cols;
}

std::string HostScreen::restore_sequence(bool repaint) const { return impl_->restore_sequence(repaint); }

std::string HostScreen::plain_modes_sequence() const { return impl_->plain_modes_sequence(); }
std::string HostScreen::unfinished_sequence() const { return impl_->unfinished_sequence(); }

void HostScreen::snapshot_cp437(std::uint8_t cells[4000], int* cursor_x, int* cursor_y) const {
    impl_->snapshot_cp437(cells, cursor_x, cursor_y);
}

void HostScreen::cursor(int* row, int* col) const {
    impl_->sync();
    VTermPos pos;
    vterm_state_get_cursorpos(impl_->st, &pos);
    *row = pos.row;
    *col = pos.col;
}

bool HostScreen::cursor_visible() const {
    impl_->sync();
    return impl_->visible;
}

int HostScreen::cursor_style() const {
    impl_->sync();
    return impl_->cursor_style;
}

bool HostScreen::alternate_screen() const {
    impl_->sync();
    return impl_->altscreen;
}

const HostScreen::Modes& HostScreen::modes() const { return impl_->modes(); }

void HostScreen::cell(int row, int col, VTermScreenCell* out) const {
    impl_->libvterm_cell(VTermPos{row, col}, out);
}

const VTermScreen* HostScreen::vterm_screen() const {
    impl_->sync();
    return impl_->vs;
}

std::uint64_t HostScreen::bytes_parsed() const { return impl_->parsed; }
std::uint64_t HostScreen::bytes_skipped() const { return impl_->skipped; }
