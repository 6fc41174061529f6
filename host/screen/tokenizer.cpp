// The screen model's tokenizer: bytes in, whole tokens out, with UTF-8 and text checked.
#include <algorithm>
#include <cstring>

#include "host/screen/impl.h"
#include "pc/cp437.h"

// The tokenizer. Its states and transitions follow libvterm's parser byte for byte, so that a
// token ends exactly where libvterm's would; each whole token is then checked and passed on.

void HostScreen::Impl::feed(const unsigned char* p, const unsigned char* end) {
    while (p < end) {
        if (state == State::ground && utf8_len == 0) {
            if (run_active) {
                const unsigned char* before = p;
                run_span(p, end);
                if (p == end) break;
                if (p != before && !run_active) continue;  // the run ended at its limit
            }
            if (*p >= 0x20 && *p < 0x7F) {
                take_text(p, end);
                continue;
            }
            if (*p >= 0xC2 && *p <= 0xF4 && take_mixed_text(p, end)) continue;
            if (*p == 0x1B) {
                std::size_t n;
                if (const SgrMemo* memo = known_sgr(p, end, &n)) {
                    look_now = memo->after;
                    emit_look_sgr(memo->out, memo->out_length);
                    p += n;
                    continue;
                }
                if ((n = plain_sgr_length(p, end))) {
                    take_sgr(reinterpret_cast<const char*>(p), n);
                    p += n;
                    continue;
                }
            }
        }
        take_byte(*p++);
    }
    // Whole tokens wait in `pending` until it fills or someone looks at the model: the next
    // call may bring a combining character for the last glyph, which libvterm can drop when it
    // arrives in a write of its own.
}

// A stretch of printable ASCII in the ground state.
void HostScreen::Impl::take_text(const unsigned char*& p, const unsigned char* end) {
    const unsigned char* start = p;
    p = printable_end(p, end);
    if (run_active || run_may_start()) {
        kept.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        last_printable = static_cast<long>(kept.size()) - 1;
        note_text(p[-1]);
        if (kept.size() >= run_cut_at) try_cut();
        return;
    }
    while (start < p) {
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(p - start), write_limit);
        flush_before_ascii();
        pending.append(reinterpret_cast<const char*>(start), n);
        start += n;
    }
    note_text(p[-1]);
    single_shift = 0;
}

// A stretch of text beyond ASCII, ASCII among it, whose UTF-8 is whole and valid: the common case
// of the byte-by-byte decoder below, taken at once.
bool HostScreen::Impl::take_mixed_text(const unsigned char*& p, const unsigned char* end) {
    char32_t first = 0, last = 0;
    const unsigned char* q = p;
    while (q < end && static_cast<std::size_t>(q - p) < write_limit) {
        if (*q >= 0x20 && *q < 0x7F) {
            q = printable_end(q + 1, std::min(end, p + write_limit));
            last = q[-1];
            continue;
        }
        char32_t c;
        int n = utf8_sequence(q, end, &c);
        if (n == 0 || (c >= 0x80 && c <= 0x9F)) break;  // C1 as characters: see take_utf8_byte
        if (first == 0) first = c;
        last = c;
        q += n;
    }
    if (first == 0) return false;
    if (run_active || run_may_start()) {
        kept.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
        last_printable = static_cast<long>(kept.size()) - 1;
        note_text(first);
        note_text(last);
        p = q;
        if (kept.size() >= run_cut_at) try_cut();
        return true;
    }
    if (pending.size() >= 4 * write_limit && !(probe_glyph(first) & 4)) flush_pending();
    pending.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
    note_text(first);
    note_text(last);
    single_shift = 0;
    p = q;
    return true;
}

void HostScreen::Impl::take_byte(unsigned char c) {
    if (utf8_len && (c < 0x80 || c >= 0xC0)) end_utf8_as_invalid();

    if (c == 0x00 || c == 0x7F) {  // libvterm ignores them everywhere, strings included
        if (state == State::ground && !run_active) close_text();
        return;
    }
    if (c == 0x18 || c == 0x1A) {  // CAN, SUB: the sequence under way is dropped
        if (!run_active || state != State::ground) close_text();
        state = State::ground;
        return;
    }
    if (c == 0x1B) {
        intermed.clear();
        state = state == State::string ? State::escape_in_string : State::escape;
        return;
    }
    if (c < 0x20 && !(c == 0x07 && state == State::string)) {
        // Other C0 controls act at once, even inside a sequence, which then goes on.
        emit_control(c);
        return;
    }

    switch (state) {
    case State::escape_in_string:
        if (c == '\\') {
            emit_string();
            state = State::ground;
            return;
        }
        state = State::escape;  // the string is abandoned; this byte is the escape's
        [[fallthrough]];
    case State::escape:
        if (c == 'P' || c == ']') {
            string_is_osc = c == ']';
            string_body.clear();
            state = State::string;
        } else if (c == '[') {
            leader.clear();
            state = State::csi_leader;
        } else if (c >= 0x20 && c <= 0x2F) {
            if (intermed.size() < 15) intermed += static_cast<char>(c);
        } else if (c >= 0x30 && c < 0x7F) {
            emit_escape(static_cast<char>(c));
            state = State::ground;
        }
        // Other bytes (0x80 and up) are ignored and the escape goes on, as libvterm does.
        return;
    case State::csi_leader:
        if (c >= 0x3C && c <= 0x3F) {
            if (leader.size() < 15) leader += static_cast<char>(c);
            return;
        }
        args.clear();
        args.push_back({-1, false});
        args_clipped = false;
        state = State::csi_args;
        [[fallthrough]];
    case State::csi_args:
        if (c >= '0' && c <= '9') {
            if (args_clipped) return;
            Arg& a = args.back();
            a.value = std::min(arg_max, (a.value < 0 ? 0 : a.value * 10) + (c - '0'));
            return;
        }
        if (c == ':' || c == ';') {
            if (static_cast<int>(args.size()) < arg_limit) {
                args.back().more = c == ':';
                args.push_back({-1, false});
            } else {
                args_clipped = true;  // further arguments are dropped
                args.back().more = false;
            }
            return;
        }
        intermed.clear();
        state = State::csi_intermed;
        [[fallthrough]];
    case State::csi_intermed:
        if (c >= 0x20 && c <= 0x2F) {
            if (intermed.size() < 15) intermed += static_cast<char>(c);
            return;
        }
        // Any other byte ends the sequence unused, and is used up with it.
        if (c >= 0x40 && c <= 0x7E) {
            emit_csi(static_cast<char>(c));
            if (c == 'J' && leader.empty() && intermed.empty() && args.size() == 1 && args[0].value == 3) {
                // The terminal's lines above the screen are erased: libvterm has none to erase.
                flush_pending();
                forget_pushed_lines();
            }
        } else {
            close_text();
        }
        state = State::ground;
        return;
    case State::string:
        if (c == 0x07) {
            emit_string();
            state = State::ground;
        } else if (string_body.size() < string_limit) {
            string_body += static_cast<char>(c);
        }
        return;
    case State::ground:
        take_utf8_byte(c);
        return;
    }
}

std::string HostScreen::Impl::unfinished_sequence() const {
    std::string s;
    switch (state) {
    case State::ground: break;
    case State::escape: s.append("\x1b").append(intermed); break;
    case State::csi_leader: s.append("\x1b[").append(leader); break;
    case State::csi_args:
    case State::csi_intermed:
        s.append("\x1b[").append(leader);
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i].value >= 0) s += std::to_string(args[i].value);
            if (i + 1 < args.size()) s += args[i].more ? ':' : ';';
        }
        if (state == State::csi_intermed) s += intermed;
        break;
    case State::string:
    case State::escape_in_string:
        s.append(string_is_osc ? "\x1b]" : "\x1bP").append(string_body);
        if (state == State::escape_in_string) s += '\x1b';
        break;
    }
    return s;
}

// UTF-8 is checked whole: libvterm gets only complete, valid sequences of code points it can
// draw; the rest become U+FFFD.
void HostScreen::Impl::take_utf8_byte(unsigned char c) {
    if (utf8_len == 0) {
        if (c < 0x80) {  // printable ASCII reaches here only after a sequence was ended
            emit_codepoint(c, &c, 1);
            return;
        }
        if (c >= 0xC2 && c <= 0xDF) utf8_need = 2;
        else if (c >= 0xE0 && c <= 0xEF) utf8_need = 3;
        else if (c >= 0xF0 && c <= 0xF4) utf8_need = 4;
        else {
            emit_codepoint(replacement, nullptr, 0);
            return;
        }
        utf8[utf8_len++] = c;
        return;
    }
    // A continuation byte; the second byte of some leads has a narrower range (no overlongs,
    // no surrogates, nothing past U+10FFFF).
    if (utf8_len == 1) {
        unsigned char lead = utf8[0];
        bool ok = (lead == 0xE0)   ? c >= 0xA0
                  : (lead == 0xED) ? c <= 0x9F
                  : (lead == 0xF0) ? c >= 0x90
                  : (lead == 0xF4) ? c <= 0x8F
                                   : true;
        if (!ok) {
            end_utf8_as_invalid();
            take_byte(c);  // a stray continuation byte, replaced in its turn
            return;
        }
    }
    utf8[utf8_len++] = c;
    if (utf8_len < utf8_need) return;
    char32_t cp = utf8_need == 2 ? (utf8[0] & 0x1F)
                  : utf8_need == 3 ? (utf8[0] & 0x0F)
                                   : (utf8[0] & 0x07);
    for (int i = 1; i < utf8_need; ++i) cp = (cp << 6) | (utf8[i] & 0x3F);
    int len = utf8_len;
    utf8_len = 0;
    // C1 controls as characters have width -1 in libvterm, which breaks insert mode.
    if (cp >= 0x80 && cp <= 0x9F) emit_codepoint(replacement, nullptr, 0);
    else emit_codepoint(cp, utf8, len);
}

void HostScreen::Impl::end_utf8_as_invalid() {
    utf8_len = 0;
    emit_codepoint(replacement, nullptr, 0);
}

void HostScreen::Impl::emit_codepoint(char32_t c, const unsigned char* bytes, int len) {
    if (run_active && bytes && c >= 0x80) {
        // A character that came in pieces stays in the run, as it would have whole.
        kept.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len));
        last_printable = static_cast<long>(kept.size()) - 1;
        note_text(c);
        if (kept.size() >= run_cut_at) try_cut();
        return;
    }
    if (run_active) end_run();
    if (c < 0x80) {
        flush_before_ascii();
        pending += static_cast<char>(c);
    } else {
        // A write may not end before a combining character (libvterm would drop it at the
        // margin); a long text without ASCII is cut before a character of its own.
        if (pending.size() >= 4 * write_limit && !(probe_glyph(c) & 4)) flush_pending();
        if (bytes) pending.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len));
        else cp437::append_utf8(pending, c);
    }
    note_text(c);
    single_shift = 0;
}

// ASCII is never a combining character, so a write may mostly end before it. But once a text has
// held a character beyond ASCII, libvterm reads the rest of it as UTF-8; a write that began at the
// ASCII would read it through a designated GL set instead, which maps it (DEC line drawing, the
// UK set) and stops at the next character beyond ASCII, so that a combining one after it starts
// a text of its own (and is lost at the right margin).
void HostScreen::Impl::flush_before_ascii() {
    if (pending.size() < write_limit) return;
    bool designated = text_open && text_has_utf8 && (charset[gl & 3] || single_shift);
    if (designated && pending.size() < 16 * write_limit) return;
    flush_pending();
}

void HostScreen::Impl::note_text(char32_t c) {
    if (!text_open) text_has_utf8 = false;
    if (c >= 0x80) text_has_utf8 = true;
    text_open = true;
    text_last = true;
    last_code_point = c;
}

// Something libvterm would have parsed between two texts is dropped: it still ends the text (its
// UTF-8 decoding, its combining), so a NUL, which libvterm ignores but which ends a text, stands in.
void HostScreen::Impl::close_text() {
    if (run_active) end_run();
    if (!text_open) return;
    pending += '\0';
    text_open = false;
}

void HostScreen::Impl::note_not_text() {
    text_open = false;
    text_last = false;
}
