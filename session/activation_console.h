// The console and keyboard of a resident copy during one activation, on the terminal the host
// lends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/event_pump.h"
#include "platform/posix_console.h"
#include "platform/resident_keyboard.h"
#include "session/activation.h"

// Until the handler first changes the screen, the interrupted program's screen is the
// activation's snapshot: wherex, wherey and gettext read it, and nothing touches the terminal.
// The first change builds a PosixConsole on the lent descriptor (its mode left as the host set
// it) and marks the activation as drawn, so the host repaints afterwards.
//
// The keyboard reads through that console's decoder, fed first with the bytes that came after
// the hot key. The terminal's bytes are read here and handed to the decoder only as far as it
// takes to make the next key, so at the end it is known which bytes the handler never took as
// keys: they go back to the host (Activation::unused), the program's as on a PC, whose keyboard
// buffer outlives the call. When the host asks the activation to end, every keyboard read gives ESC and the
// pauses end early, so the handler closes in order and soon. When nothing at all is waiting,
// peek waits until a key, a byte on a door line of the event pump, the host's request, or the
// second the handler's idle clock asked to be woken by (wake_by; the calendar clock's next
// second when it has not asked yet): an open pop-up then sleeps.
class ActivationConsole : public Console, public ResidentKeyboard {
public:
    explicit ActivationConsole(Activation& activation);
    ~ActivationConsole() override;
    ActivationConsole(const ActivationConsole&) = delete;
    ActivationConsole& operator=(const ActivationConsole&) = delete;

    void gotoxy(int x, int y) override { drawing().gotoxy(x, y); }
    int wherex() override { return console_ ? console_->wherex() : activation_.cursor_x; }
    int wherey() override { return console_ ? console_->wherey() : activation_.cursor_y; }
    void clrscr() override;
    void print(const char* text, std::size_t length) override { drawing().print(text, length); }
    void put_glyph(std::uint8_t ch) override { drawing().put_glyph(ch); }
    void put_glyphs(const char* text, std::size_t length) override { drawing().put_glyphs(text, length); }
    // DOS style, as the Console interface has it (the handler reads through kbready/kbgetkey).
    bool kbhit() override;
    int getch() override;
    // The terminal's input ended while its screen is still there, and every key that came
    // before has been handed out: no key comes again, and the keyboard no longer waits.
    bool keyboard_failed() override { return input_failed(); }
    bool gettext(int left, int top, int right, int bottom, void* dest) override;
    bool puttext(int left, int top, int right, int bottom, const void* source) override;
    // The user's terminal, as far as the screen's rows go: a notice at the foot stands where it
    // is seen.
    int visible_rows() override { return activation_.rows < screen_rows ? activation_.rows : screen_rows; }
    // No command runs inside an activation.
    int run_command(const char*) override { return -1; }
    void set_title(const char* text) override { drawing().set_title(text); }

    bool peek(Key& key) override;
    // A keyboard that failed gives ESC, as the program's own console does, instead of waiting.
    Key take() override;
    bool failed() override { return input_failed(); }

    // Writes out what is drawn, stops reading the terminal and leaves in Activation::unused
    // what the handler did not take; destruction does it too.
    void finish();

private:
    // The lent terminal's input, read into raw_ while there is room.
    class TerminalInput : public PumpSource {
    public:
        explicit TerminalInput(ActivationConsole& owner) : owner_(owner) {}
        int fd() const override;
        short events() const override;
        void ready(short revents) override;
        bool has_input() const override { return !owner_.keys_.empty(); }

    private:
        ActivationConsole& owner_;
    };
    // A key the decoder made, with the terminal's bytes it came from.
    struct TakenKey {
        Key key;
        std::string bytes;
    };

    // The host's request to end, as a source of the event pump: its message ends a wait.
    class EndRequest : public PumpSource {
    public:
        int fd() const override;
        short events() const override;
        void ready(short revents) override;
        bool has_input() const override { return requested_; }
        // The host waits only a moment for the call to end: its pauses end early.
        bool cuts_pauses() const override { return requested_; }
        bool requested_ = false;
        bool gone_ = false;
    };

    PosixConsole& keyboard_console();
    PosixConsole& drawing();
    // Marks the activation as drawn and writes the host's prelude to the terminal.
    void begin_drawing();
    std::optional<Key> next_key(bool may_wait);
    // Hands raw_ to the decoder a byte at a time until a key comes of it.
    void feed();
    // Moves the decoder's keys to keys_, each with its bytes.
    void collect();
    std::optional<Key> ready_key();
    bool input_failed();
    std::size_t held_bytes() const;

    Activation& activation_;
    std::unique_ptr<PosixConsole> console_;
    TerminalInput input_{*this};
    bool input_added_ = false;
    bool input_open_ = true;
    // The console's own input: a pipe that carries nothing and is closed when the terminal's
    // input ends, so that the console sees that end as it would on the terminal itself.
    int quiet_read_ = -1, quiet_write_ = -1;
    std::string raw_;      // read (or pending), not yet fed to the decoder
    std::string partial_;  // fed, no key made of it yet
    std::vector<TakenKey> keys_;  // a few at most: the decoder is fed a byte at a time
    bool finished_ = false;
    bool drawn_ = false;
    std::optional<Key> peeked_;
    std::string peeked_bytes_;  // the terminal's bytes of peeked_
    std::string next_bytes_;    // those of the key next_key gave last
    int pending_scan_ = -1;
    EndRequest end_;
};
