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
        case VTERM_PROP_CURSORSHAPE: self->cursor_shape = val->number; break;
        case VTERM_PROP_CURSORBLINK: self->cursor_blink = val->boolean; break;
        default: break;
        }
        return 1;
    };
    vterm_screen_set_callbacks(vs, &screen_callbacks, this);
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

void HostScreen::Impl::resize(int r, int c) {
    sync();
    rows = std::clamp(r, 1, static_cast<int>(arg_max));
    cols = std::clamp(c, min_cols, static_cast<int>(arg_max));
    vterm_set_size(vt, rows, cols);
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
