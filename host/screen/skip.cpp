// The skip of plain text that scrolls off unseen.
#include <algorithm>
#include <cstring>

#include "host/screen/impl.h"

// The skip. In the ground state, with a scroll region as wide as the screen, a run of printable
// text, CR, LF, VT, FF, HT, BS, SGR and EL may drop a prefix up to a cut just after a CR when
// enough line feeds came before the cut since the run began to put the cursor on the region's
// bottom row (column 1 after the CR), the part kept holds at least as many line feeds as the
// region has rows (everything in the region at the cut has scrolled off by the end) and the
// run's last printable (libvterm's memory of the last glyph comes from the part kept). At the
// run's end the model gets the pen the dropped part left, the cursor at the region's bottom row,
// and the part kept. An EL only erases in the cursor's row: in the part dropped, a row that
// scrolls off; in the part kept, the same row on both screens.
//
// With the region the whole screen the run may start anywhere: rows-1 line feeds take the cursor
// to the bottom. With a smaller one the cursor must be inside it when the run starts; nothing in a
// run moves it out (a line feed on the bottom row scrolls the region), so the rows above and below
// the region, which stay in sight, are never written, and the line feeds to the bottom are known.
//
// On the main screen as a whole the terminal also keeps what scrolls off its top, and gives it
// back when it grows: the part kept holds as many more line feeds as the model's store of pushed
// lines has room for, so that the store ends full of lines libvterm parsed, as they are outside.

bool HostScreen::Impl::run_may_start() {
    if (state != State::ground || utf8_len || single_shift) return false;
    // Within a text that held a character beyond ASCII, a write may not end (see above).
    if (text_open && text_has_utf8) return false;
    if (!run_region()) return false;
    run_active = true;
    kept.clear();
    run_lf = 0;
    cuts.clear();
    last_printable = -1;
    last_sgr = -1;
    run_dropped = false;
    pen_replay.clear();
    return true;
}

const HostScreen::Impl::Region& HostScreen::Impl::scroll_region() {
    if (region_dirty) {
        auto tb = reply_numbers(query("\x1bP$qr\x1b\\"));
        auto lr = reply_numbers(query("\x1bP$qs\x1b\\"));
        bool known = tb.size() >= 3 && tb[1] >= 1 && tb[1] <= tb[2] && tb[2] <= rows;
        region.top = known ? static_cast<int>(tb[1]) - 1 : 0;
        region.bottom = known ? static_cast<int>(tb[2]) - 1 : rows - 1;
        region.full_width = known && lr.size() >= 3 && lr[1] == 1 && lr[2] == cols;
        region_dirty = false;
    }
    return region;
}

bool HostScreen::Impl::run_region() {
    const Region& r = scroll_region();
    if (!r.full_width) return false;
    if (r.top == 0 && r.bottom == rows - 1) {
        run_to_bottom = static_cast<std::uint64_t>(rows) - 1;
        run_height = static_cast<std::uint64_t>(rows);
        run_bottom_cup = rows;
        // The alternate screen pushes no lines (libvterm knows which screen is up once it has
        // been given what waits).
        bool alternate = altscreen && pending.empty();
        run_keep = run_height + (alternate ? 0 : static_cast<std::uint64_t>(pushed.slots - 1));
        return true;
    }
    // Where the cursor is: libvterm is given what waits first, which may end a write only where
    // no text is open (the next character could be a combining one).
    if (text_open) return false;
    flush_pending();
    VTermPos pos;
    vterm_state_get_cursorpos(st, &pos);
    if (pos.row < r.top || pos.row > r.bottom) return false;
    run_to_bottom = static_cast<std::uint64_t>(r.bottom - pos.row);
    run_height = static_cast<std::uint64_t>(r.bottom - r.top + 1);
    run_bottom_cup = (origin ? r.bottom - r.top : r.bottom) + 1;
    run_keep = run_height;
    return true;
}

void HostScreen::Impl::run_byte(unsigned char c, ByteClass cls) {
    kept += static_cast<char>(c);
    switch (cls) {
    case ByteClass::printable:
        last_printable = static_cast<long>(kept.size()) - 1;
        note_text(c);
        break;
    case ByteClass::line_feed:
        ++run_lf;
        note_not_text();
        break;
    case ByteClass::carriage_return:
        if (run_lf >= run_to_bottom) cuts.push_back({kept.size(), run_lf, last_sgr});
        note_not_text();
        break;
    default: note_not_text(); break;
    }
    if (kept.size() >= run_cut_at) try_cut();
}

// What the run takes in the ground state, taken as a whole stretch: printable ASCII eight bytes at
// a time, whole and valid UTF-8 beyond C1, the controls the run may pass over (the line feeds
// counted and the cuts noted as they pass), and the SGRs the memo knows. Ends before anything
// else, which the tokenizer takes in its turn. Everything it calls is built into it: a call for
// the cut of every line was a seventh of the time of short lines.
[[gnu::flatten]] void HostScreen::Impl::run_span(const unsigned char*& p, const unsigned char* end) {
    const unsigned char* from = p;  // what is not in `kept` yet
    // What `kept` holds; it is written past that, in room made a little at a time (the SGRs are
    // many, and an append for each, with the text before it, was half of the time of coloured text).
    std::size_t used = kept.size();
    auto room = [&](std::size_t n) {
        if (kept.size() - used < n) kept.resize(used + n + 256);
        return kept.data() + used;
    };
    long glyph = -1;                // the last byte of the last printable, as an offset in `kept`
    char32_t last = last_code_point;
    bool open = text_open, has_utf8 = text_has_utf8, glyph_last = text_last;
    auto offset = [&](const unsigned char* q) { return used + static_cast<std::size_t>(q - from); };
    while (p < end) {
        unsigned char c = *p;
        if (c >= 0x20 && c < 0x7F) {
            p = printable_end(p + 1, end);
            last = p[-1];
            if (!open) has_utf8 = false;
            open = glyph_last = true;
            glyph = static_cast<long>(offset(p)) - 1;
            continue;
        }
        if (c >= 0xC2 && c <= 0xF4) {
            char32_t cp;
            int n = utf8_sequence(p, end, &cp);
            if (n == 0 || cp <= 0x9F) break;  // C1 as characters: see take_utf8_byte
            p += n;
            last = cp;
            open = has_utf8 = glyph_last = true;
            glyph = static_cast<long>(offset(p)) - 1;
            continue;
        }
        if (c == 0x1B) {
            // An SGR ends the text but not a pending wrap (see take_sgr).
            std::size_t n;
            const SgrMemo* memo = known_sgr(p, end, &n);
            if (!memo) {
                // An erase in line stays as it is among the text, a token like any CSI.
                if (!(n = erase_in_line_length(p, end))) break;
                p += n;
                open = glyph_last = false;
                continue;
            }
            auto text = static_cast<std::size_t>(p - from);
            char* out = room(text + sizeof memo->out + 16);
            if (text <= 16 && end - from >= 16) std::memcpy(out, from, 16);  // a word in one move
            else std::memcpy(out, from, text);
            last_sgr = static_cast<long>(used + text);
            std::memcpy(out + text, memo->out, sizeof memo->out);
            used += text + memo->out_length;
            look_now = memo->after;
            p += n;
            from = p;
            open = false;
            continue;
        }
        ByteClass cls = byte_classes[c];
        if (cls == ByteClass::other) break;
        if (cls == ByteClass::line_feed) ++run_lf;
        else if (cls == ByteClass::carriage_return && run_lf >= run_to_bottom)
            cuts.push_back({offset(p + 1), run_lf, last_sgr});
        open = glyph_last = false;
        ++p;
    }
    kept.resize(used);
    kept.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(p - from));
    if (glyph >= 0) last_printable = glyph;
    last_code_point = last;
    text_open = open;
    text_has_utf8 = has_utf8;
    text_last = glyph_last;
    if (kept.size() >= run_cut_at) try_cut();
}

namespace {
// The final byte of the CSI (an SGR or an EL) that starts at `at` in the run.
std::size_t escape_final(std::string_view run, std::size_t at) {
    return std::min(run.find_first_not_of("[0123456789;:", at + 1), run.size() - 1);
}
}  // namespace

void HostScreen::Impl::try_cut() {
    if (!cut_now() && kept.size() >= run_limit) end_run();
}

// Drops the part before the latest cut that qualifies; false when none does.
bool HostScreen::Impl::cut_now() {
    // The latest cut that has the line feeds the part kept needs and a printable after it.
    std::size_t chosen = cuts.size();
    // Not before a character beyond ASCII: a combining one would join what libvterm saw last (the
    // controls and escapes before the first character move the cursor within the row, if at all).
    auto ascii_first = [this](std::size_t at) {
        for (; at < kept.size(); ++at) {
            auto c = static_cast<unsigned char>(kept[at]);
            if (c == 0x1B) at = escape_final(kept, at);
            else if (c >= 0x20) return c < 0x80;
        }
        return true;
    };
    for (std::size_t i = cuts.size(); i-- > 0;) {
        const Cut& cut = cuts[i];
        if (static_cast<long>(cut.at) <= last_printable && run_lf - cut.lf_before >= run_keep &&
            ascii_first(cut.at)) {
            chosen = i;
            break;
        }
    }
    if (chosen == cuts.size()) return false;
    std::size_t at = cuts[chosen].at;
    // The pen the dropped part leaves: its SGRs from the last one that starts with a reset,
    // found from the end (the escapes in the run are SGRs and ELs; the cut knows the last SGR).
    std::string_view run(kept);
    replay_parts.clear();
    std::size_t length = 0;
    bool reset = false;
    for (long i = cuts[chosen].sgr_before; i >= 0 && !reset;) {
        auto start = static_cast<std::size_t>(i);
        std::string_view sgr = run.substr(start, run.find('m', start) - start + 1);
        replay_parts.push_back(sgr);
        length += sgr.size();
        reset = sgr_starts_with_reset(sgr);
        if (length > pen_replay_limit) break;
        // The SGR before it, past the ELs between.
        for (i = static_cast<long>(start) - 1; i >= 0; --i) {
            i = static_cast<long>(run.rfind('\x1b', static_cast<std::size_t>(i)));  // npos is -1 too
            if (i < 0 || run[escape_final(run, static_cast<std::size_t>(i))] == 'm') break;
        }
    }
    if (!reset) length += pen_replay.size();
    if (length > pen_replay_limit) {
        // Too many colours without a reset: parse it all instead.
        cuts.clear();
        return false;
    }
    std::string replay = reset ? std::string() : pen_replay;
    for (std::size_t i = replay_parts.size(); i-- > 0;) replay += replay_parts[i];
    pen_replay = std::move(replay);
    skipped += at;
    kept.erase(0, at);
    last_printable -= static_cast<long>(at);
    cuts.erase(cuts.begin(), cuts.begin() + static_cast<long>(chosen) + 1);
    auto shifted = [at](long offset) { return offset >= static_cast<long>(at) ? offset - static_cast<long>(at) : -1; };
    for (Cut& cut : cuts) {
        cut.at -= at;
        cut.sgr_before = shifted(cut.sgr_before);
    }
    last_sgr = shifted(last_sgr);
    run_dropped = true;
    return true;
}

void HostScreen::Impl::end_run() {
    cut_now();
    run_active = false;
    if (run_dropped) {
        // The terminal's newest lines above the screen are the dropped ones, then the rows the
        // part kept scrolls off: the first ones the model pushes are the rows it had at the cut,
        // in place of the terminal's, and the store's worth after them are the terminal's own.
        if (run_height == static_cast<std::uint64_t>(rows)) {
            flush_pending();  // what came before the run pushes what the terminal pushed too
            if (!altscreen) forget_pushed_lines(rows);
        }
        pending += pen_replay;
        append_cup(pending, run_bottom_cup, 1);
    }
    // The part kept goes in writes of a bounded size, each ending after a control or before an
    // SGR, where libvterm's text ends anyway; the last waits in `pending` like any text, for a
    // combining character may come next.
    std::size_t start = 0;
    while (kept.size() - start > write_limit) {
        std::size_t split = start + write_limit;
        while (split > start + 1 && kept[split - 1] != '\r' && kept[split - 1] != '\n' && kept[split] != '\x1b')
            --split;
        if (split == start + 1) {
            // A line of 16 KiB: cut before a character that starts a glyph.
            split = start + write_limit;
            char32_t c = 0;
            while (split > start + 1) {
                auto b = reinterpret_cast<const unsigned char*>(kept.data() + split);
                if (*b < 0x80) break;
                if (*b >= 0xC0 && utf8_sequence(b, b + 4, &c) && !(probe_glyph(c) & 4)) break;
                --split;
            }
        }
        pending.append(kept, start, split - start);
        flush_pending();
        start = split;
    }
    pending.append(kept, start, std::string::npos);
    kept.clear();
    if (kept.capacity() > run_limit) kept.shrink_to_fit();
    cuts.clear();
    // Short lines make many cuts; the room for them is not kept after a long run.
    if (cuts.capacity() > run_cut_at / 16) cuts = {};
}
