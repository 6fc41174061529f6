// Turns the bytes a terminal sends for keys into PC keys: DOS characters, extended codes, scan codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// One key as a PC keyboard gives it. An extended key (function key, arrow, Alt+letter) has ch 0;
// getch then delivers 0 and scan. The scan code is that of a Swedish PC keyboard (set 1), or 0 for
// a character no key of it types.
struct Key {
    std::uint8_t ch = 0;
    std::uint8_t scan = 0;

    bool extended() const { return ch == 0; }
    // The BIOS keyboard word: scan code high, character low.
    std::uint16_t bios_word() const { return static_cast<std::uint16_t>(scan << 8 | ch); }
    bool operator==(const Key&) const = default;
};

// The set-1 scan code of the key that types code page 437 character ch on a Swedish keyboard
// (with Shift or AltGr as needed, Ctrl for the control characters); 0 when no key types it.
std::uint8_t swedish_scan_code(std::uint8_t ch);

// Fed bytes and the time they came, gives keys. Knows no file descriptor: the console reads.
//
// Choices where the terminal's bytes are ambiguous:
// - ESC alone is the ESC key once esc_wait_ms pass without a further byte, or when a byte follows
//   that cannot continue a sequence (a control byte, a space).
// - ESC then a letter, digit or other typed character in time is Alt with that key (how xterm,
//   the Linux console and tmux send Alt), as an extended key; a character without a BIOS Alt code
//   gives ESC and then the character.
// - A key pressed with Shift, Ctrl or Alt (xterm's CSI 1;m P and 15;m ~, rxvt's ^ $ @ finals and
//   lower-case cursor finals, the Linux console's F13-F20 for Shift+F3-F10) gives the code a PC
//   keyboard gives: Shift+F1-F10 84-93, Ctrl 94-103, Alt 104-113, Ctrl and Alt with the cursor
//   and editing keys their own codes, Shift with them the bare key.
// - ESC ESC [ ... and ESC ESC O ... are a sequence with Alt held (rxvt). ESC ESC followed by
//   anything else is the ESC key, then the second ESC read afresh.
// - A sequence that is cut off (by time or by a byte that cannot belong to it) or that no entry
//   names is swallowed whole; its bytes never come out as keys.
// - Broken UTF-8 is dropped up to the byte that breaks it, which then starts afresh.
// - Bytes beyond room() are not to be fed: the reader leaves them where they are (the terminal's
//   own buffer) until keys have been taken. Fed all the same, a key that finds the queue full is
//   dropped, as a full BIOS keyboard buffer does.
//
// The queue holds more keys than the terminal's own buffer has bytes (4 KiB), and more than
// anyone types or pastes at once: whatever waits there can be read in, so an ESC behind a long
// run of keys is seen while the keys before it still wait for the program.
class KeyDecoder {
public:
    static constexpr int esc_wait_ms = 50;
    static constexpr std::size_t queue_size = 16384;

    void feed(const std::uint8_t* bytes, std::size_t length, std::int64_t now_ms);
    void feed(std::uint8_t byte, std::int64_t now_ms);
    // As feed, with the time asked of clock_ms only where it can change anything: when a
    // sequence is half read before the bytes or after them. Bytes fed from the ground state
    // decode alike at any time, each following the last at once; after them, last_byte_ms()
    // is kept as it was unless they left a sequence half read.
    void feed_timed_by(const std::uint8_t* bytes, std::size_t length, std::int64_t (*clock_ms)());
    // Settles what has waited esc_wait_ms since its last byte: a lone ESC becomes the ESC key.
    void expire(std::int64_t now_ms);
    // Milliseconds until expire() has something to settle; -1 when nothing waits.
    int due_in_ms(std::int64_t now_ms) const;
    // True while a sequence or character is half read: only then does time change anything
    // (due_in_ms is -1 otherwise), so a reader need not look at the clock before asking.
    bool mid_sequence() const { return state_ != State::ground; }
    // When the last byte was fed (as the feeder said).
    std::int64_t last_byte_ms() const { return last_ms_; }

    bool has_key() const { return count_ > 0; }
    std::size_t queued() const { return count_; }
    // How many more bytes can be fed with no key lost. A byte gives at most one key of its own,
    // and a half-read sequence may still give up to two (ESC ESC, or ESC and a character that
    // has no Alt code), which are kept room for.
    std::size_t room() const;
    // True when the queue holds an ESC key (not yet taken).
    bool holds_esc() const;
    std::optional<Key> take();
    // Forgets a half-read sequence and every queued key (the terminal was lent to a command).
    void reset();

private:
    enum class State : std::uint8_t { ground, utf8, escape, escape_escape, csi, csi_bracket, ss3, mouse_report };

    void step(std::uint8_t byte);
    void ground(std::uint8_t byte);
    void utf8(std::uint8_t byte);
    void escape(std::uint8_t byte);
    void escape_escape(std::uint8_t byte);
    void sequence(std::uint8_t byte);
    void start_utf8(std::uint8_t lead, bool alt);
    void finish_sequence(State kind, std::uint8_t final_byte);
    void character(std::uint8_t ch, bool alt);
    void push(Key key);

    State state_ = State::ground;
    std::int64_t last_ms_ = 0;
    // The sequence after ESC [ or ESC O: its parameter bytes, kept as far as they fit.
    std::array<char, 16> params_{};
    std::size_t param_length_ = 0;
    char introducer_ = 0;
    // The sequence came as ESC ESC [ or ESC ESC O: Alt was held.
    bool alt_sequence_ = false;
    // The UTF-8 character being read.
    char32_t code_point_ = 0;
    int continuation_left_ = 0;
    int continuation_total_ = 0;
    bool alt_ = false;
    // The bytes still to come of a mouse report in the old form (ESC [ M and three bytes).
    int report_left_ = 0;

    std::array<Key, queue_size> queue_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    // ESC keys among the queued ones, so that holds_esc need not look through them all.
    std::size_t escs_ = 0;
};
