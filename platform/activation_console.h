// The console and keyboard of a resident copy during one activation, on the terminal the host
// lends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "activation.h"
#include "console.h"
#include "event_pump.h"
#include "posix_console.h"
#include "resident_keyboard.h"

// Until the handler first changes the screen, the interrupted program's screen is the
// activation's snapshot: wherex, wherey and gettext read it, and nothing touches the terminal.
// The first change builds a PosixConsole on the lent descriptor (its mode left as the host set
// it) and marks the activation as drawn, so the host repaints afterwards.
//
// The keyboard reads through that console's decoder, fed first with the bytes that came after
// the hot key. When the host asks the activation to end, every keyboard read gives ESC and the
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
    bool gettext(int left, int top, int right, int bottom, void* dest) override;
    bool puttext(int left, int top, int right, int bottom, const void* source) override;
    // No command runs inside an activation.
    int run_command(const char*) override { return -1; }

    bool peek(Key& key) override;
    Key take() override;

    // Writes out what is drawn and stops reading the terminal; destruction does it too.
    void finish();

private:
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
    std::optional<Key> next_key(bool may_wait);

    Activation& activation_;
    std::unique_ptr<PosixConsole> console_;
    bool drawn_ = false;
    std::optional<Key> peeked_;
    int pending_scan_ = -1;
    EndRequest end_;
};
