// The session host's copy of the program's screen: libvterm fed through a guard, the modes that
// libvterm keeps to itself, the 80x25 snapshot a resident copy reads, and the bytes that repaint
// the real terminal exactly after a resident copy has drawn on it.
//
// No file descriptors here: bytes go in, cells and bytes come out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <vterm.h>

class HostScreen {
public:
    // The size of the real terminal. The model has at least 1 row and 2 columns (libvterm writes a
    // wide character past the end of a row one column wide).
    HostScreen(int rows, int cols);
    ~HostScreen();
    HostScreen(const HostScreen&) = delete;
    HostScreen& operator=(const HostScreen&) = delete;

    // Everything the program on the pty wrote, in the pieces it came in. Any bytes are safe:
    // libvterm 0.1.4 is never handed what crashes or hangs it, a character or sequence split
    // across calls is put back together, and libvterm's answers to queries are dropped (the
    // real terminal answers them). Plain text that scrolls off unseen may be skipped; the screen
    // comes out the same as libvterm's with every byte parsed, except where libvterm is wrong
    // (a mode set or reset with others acts, as on a terminal; a cursor stays on the screen; a
    // soft reset, CSI ! p, resets what it does on a terminal).
    void feed(const char* bytes, std::size_t n);

    // The real terminal changed size (the host also tells the pty).
    void resize(int rows, int cols);

    int rows() const { return rows_; }
    int cols() const { return cols_; }

    // Bytes that put a real terminal, left in any state by a resident copy's drawing, back
    // exactly as the model is: the program's screen buffer (main or alternate, by ?1047, which
    // neither clears nor saves); every cell painted with its pen (attributes, 256 and RGB
    // colours, wide and combined characters, erased cells erased, line sizes); the saved cursor
    // (DECSC); DECSTBM, DECOM, DECAWM (both DECSTBM and DECOM home the cursor, so the cursor
    // comes after them); the cursor (margin-relative under DECOM, with a pending wrap at the
    // right margin kept); the current pen; the modes a program may have set (cursor keys,
    // keypad, bracketed paste, mouse and its encoding, focus reports, insert and newline modes,
    // reverse screen, the character sets); ?25h/?25l. The other buffer is not repainted: a copy
    // should draw on the one it finds.
    // With repaint false, the cells are left as the terminal shows them (it kept them itself:
    // the copy drew on the other buffer) and only the state around them is put back.
    std::string restore_sequence(bool repaint = true) const;

    // Bytes that switch off, on the real terminal, what the program turned on and a resident
    // copy's keyboard does not expect: mouse reports and their encoding, focus reports,
    // bracketed paste, application cursor keys and keypad, modifyOtherKeys, and the extended
    // keyboard protocol (its flags pushed as none; `pop_keyboard_flags` takes that back); and
    // a cursor the program hid or restyled, shown in the terminal's own style; and reverse
    // screen, which would turn the copy's colours round.
    std::string plain_modes_sequence() const;
    static constexpr const char* pop_keyboard_flags = "\x1b[<u";

    // The part of an escape sequence that the program's output ends in, as bytes that take a
    // terminal to the same point of it ("" between sequences): what the terminal is given again
    // after bytes of the host's own cut in, so that the program's next bytes finish it there as
    // they do in the model. A string's body is given as far as the model keeps it. (A UTF-8
    // character cut short is not: a terminal does not take its start up again.)
    std::string unfinished_sequence() const;

    // The top-left 80x25 cells as the PC's video memory holds them: per cell the code page 437
    // character, then the attribute (foreground 0-15 in the low nibble, background 0-15 in the
    // high nibble). Characters that code page 437 lacks show as '?', erased cells and the right
    // half of a wide character as ' ', cells beyond a smaller terminal as ' ' on 0x07. The cursor
    // from 1, held within 80x25.
    void snapshot_cp437(std::uint8_t cells[4000], int* cursor_x, int* cursor_y) const;

    // The cursor from 0, as libvterm has it.
    void cursor(int* row, int* col) const;
    bool cursor_visible() const;
    // The cursor style the program chose last (DECSCUSR's parameter, 0 for the terminal's own),
    // or -1 while it chose none.
    int cursor_style() const;
    bool alternate_screen() const;

    // Modes libvterm has no getters for, as the program last set them.
    struct Modes {
        int scroll_top = 0;      // from 0
        int scroll_bottom = -1;  // one past the last row; -1 for the bottom of the screen
        int scroll_left = 0;
        int scroll_right = -1;  // -1 for the right edge
        bool left_right_margins = false;  // DECLRMM
        bool origin = false;              // DECOM
        bool autowrap = true;             // DECAWM
        bool cursor_keys = false;         // DECCKM
        bool keypad = false;              // DECKPAM
        bool bracketed_paste = false;
        bool focus_reports = false;
        bool insert = false;   // IRM
        bool newline = false;  // LNM
        int mouse = 0;                 // 0, 1000, 1002 or 1003
        int mouse_encoding = 0;        // 0, 1005, 1006 or 1015
        char charset[4] = {'B', 'B', 'B', 'B'};  // G0-G3 designations (final byte of SCS)
        int gl = 0, gr = 1;            // G sets invoked into GL and GR
        int modify_other_keys = -1;    // the level the program set (CSI > 4 ; n m), -1 for none
        // The extended keyboard protocol's flags, kept by the terminal on a stack per screen
        // ([0] the main screen, [1] the alternate): the entries the program pushed and has not
        // popped, and whether it changed the flags in place with none of its own pushed.
        int keyboard_pushes[2] = {0, 0};
        bool keyboard_flags_set[2] = {false, false};
    };
    const Modes& modes() const;

    // For the tests and benchmarks: the model itself, brought up to date. Its cells carry the
    // number of their look as the foreground colour; `cell` gives one as libvterm holds it when
    // it parses every byte itself (the attributes libvterm has, colours as libvterm keeps them).
    const VTermScreen* vterm_screen() const;
    void cell(int row, int col, VTermScreenCell* out) const;
    // Bytes handed to libvterm so far, and bytes skipped as text that scrolled off unseen.
    std::uint64_t bytes_parsed() const;
    std::uint64_t bytes_skipped() const;

    struct Impl;

private:
    int rows_;
    int cols_;
    std::unique_ptr<Impl> impl_;
};
