// The console on the user's terminal: an 80x25 cell screen drawn with VT sequences, keys decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pc/key_decoder.h"
#include "pc/text_screen.h"
#include "platform/console.h"
#include "platform/event_pump.h"
#include "platform/raw_terminal.h"

// Every change to the cell screen is drawn on the output descriptor. What one pass of the
// program's loop draws goes out in one write: the drawing is held until the pass ends (the event
// pump says when, or kbhit finds no key), or the program waits. The screen sits at the terminal's top left; what lies
// outside a smaller terminal is not drawn. No alternate screen: what was written stays when the
// program ends.
//
// The keyboard is a source of the event pump; kbhit services the pump (so the serial ports move
// too) and looks at the decoded keys. The decoder has room for more keys than the terminal's
// buffer holds bytes, so all that waits there is read in and an ESC anywhere in it is seen at
// once; past the decoder's room the rest waits in the terminal's own buffer, so a paste of any
// length loses nothing.
// A request to end (SIGTERM, SIGHUP, SIGINT from Ctrl+C, or another signal that RawTerminal
// counts), and a terminal that hangs up, arrive as one ESC key each: the logic then ends in
// order, as ESC makes it, without knowing about signals. end_requested()
// tells a routine that sends or waits that an ESC or such a request waits, without reading it;
// pauses (delay) end early while one waits. An input that ends while the screen is still there
// is a keyboard failure (keyboard_failed), not an end request.
class PosixConsole : public Console, private ScreenListener, private PumpSource {
public:
    // own: the program's terminal, put in raw mode and tidied at the end. lent: a terminal lent
    // for a while by its owner, already raw and showing the owner's screen: its mode is left
    // alone, nothing is drawn until the first operation, and nothing is added at the end.
    enum class Terminal { own, lent };

    explicit PosixConsole(int input_fd = 0, int output_fd = 1, Terminal terminal = Terminal::own);
    ~PosixConsole() override;
    PosixConsole(const PosixConsole&) = delete;
    PosixConsole& operator=(const PosixConsole&) = delete;

    void gotoxy(int x, int y) override;
    int wherex() override { return screen_.wherex(); }
    int wherey() override { return screen_.wherey(); }
    void clrscr() override;
    void print(const char* text, std::size_t length) override;
    void put_glyph(std::uint8_t ch) override;
    void put_glyphs(const char* text, std::size_t length) override;
    bool kbhit() override;
    int getch() override;
    bool end_requested() override;
    bool keyboard_failed() override;
    bool gettext(int left, int top, int right, int bottom, void* dest) override;
    bool puttext(int left, int top, int right, int bottom, const void* source) override;
    int run_command(const char* command) override;
    // The title from before is pushed on the terminal's title stack first and taken back by
    // finish(); a terminal without the stack keeps the last title set.
    void set_title(const char* text) override;
    int visible_rows() override { return rows_ < ScreenModel::rows ? rows_ : ScreenModel::rows; }

    // The next decoded key whole, for a reader that wants BIOS key words; false when none waits.
    // Does not wait. An end request comes as ESC here too.
    bool take_key(Key& key);
    // Bytes the terminal sent before this console read it, decoded as if read now.
    void feed_keys(const std::uint8_t* bytes, std::size_t length);

    // Leaves the cursor on the row below the last one used and gives the terminal back.
    // Idempotent; destruction and exit() do it too.
    void finish();

    const ScreenModel& screen() const { return screen_; }

private:
    // ScreenListener
    void cell_changed(int x, int y, Cell cell) override;
    void screen_changed() override;
    void cursor_moved(int x, int y) override;
    void bell() override;
    // PumpSource
    int fd() const override;
    short events() const override;
    void ready(short revents) override;
    int due_in_ms() const override;
    void tick() override;
    bool has_input() const override;
    void next_pass() override;
    void send_pending() override;
    bool cuts_pauses() const override;

    enum class Input { open, gone, failed };

    bool end_request_waiting() const;
    // The input has failed and nothing half-read is left for time to settle.
    bool failure_waiting() const;
    void take_in(const std::uint8_t* bytes, std::size_t length, std::size_t asked);
    void input_ended();
    void settle_keys();
    void look_at_keyboard();
    void check_screen();
    void restore_title();
    void leave_pump();
    void query_size();
    void redraw();
    void draw_size_notice();
    void draw_cell(int x, int y, Cell cell);
    void move_to(int x, int y);
    void set_attribute(std::uint8_t attr);
    // Places the terminal's cursor on the model's and writes what was drawn since the last time.
    void show();
    // An operation has drawn: on a lent terminal it goes out now; see answer().
    void drawn() {
        if (lent_) show();
        else if (event_pump().wakes() != answered_wake_) answer();
    }
    void answer();
    void append(const char* bytes, std::size_t length);
    void append_number(int n);
    void flush();

    int input_fd_;
    int output_fd_;
    RawTerminal raw_;
    ScreenModel screen_;
    KeyDecoder decoder_;

    int columns_ = ScreenModel::columns;
    int rows_ = ScreenModel::rows;
    // On a terminal smaller than the program needs, the rows from size_notice_top_ on say so
    // (0: no such notice); the screen's cells there are not drawn meanwhile.
    std::vector<std::string> size_notice_;
    int size_notice_top_ = 0;
    // Where the terminal's cursor is and which attribute it writes with; 0 and -1 when unknown.
    int term_x_ = 0;
    int term_y_ = 0;
    int term_attr_ = -1;

    int pending_scan_ = -1;
    int ends_delivered_ = 0;
    Input input_ = Input::open;
    bool hang_up_delivered_ = false;
    // Bytes known to wait in the terminal's buffer because the decoder had no room for them:
    // they came in time with what was read before them.
    std::size_t backlog_ = 0;
    bool output_dead_ = false;
    // A write gave up with drawing unsent (a terminal that took nothing for a while): the whole
    // screen goes again with the next drawing that goes out.
    bool redraw_owed_ = false;
    // A new size drawn by the pump's tick, during a wait or a pause, stays news for the loop's
    // next look at the keyboard (what it draws at the foot moves with the last row).
    bool size_news_ = false;
    bool finished_ = false;
    bool lent_ = false;
    // The pump's wake that answer() has acted on.
    unsigned long answered_wake_ = 0;
    bool title_pushed_ = false;
    // The guard's signal wake descriptor, which the pump watches while this console is its user.
    int wake_fd_ = -1;

    char out_[8192];
    std::size_t out_length_ = 0;
};
