// Fakes of the platform seams: a console of cells with scripted keys, a clock that a test moves,
// and a serial library that records what reaches the line and can hold it like XOFF.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pc/text_screen.h"
#include "platform/asynch.h"
#include "platform/clock.h"
#include "platform/console.h"

class FakeClock : public Clock {
public:
    std::time_t now() override { return base_seconds + milliseconds / 1000; }
    void delay(unsigned ms) override;
    void wake_by(std::time_t second) override { wake_second = second; }

    std::int64_t milliseconds = 0;
    std::time_t base_seconds = 1'000'000;
    std::vector<unsigned> delays;          // every pause asked for, in order
    std::function<void()> on_delay;        // runs after each pause (a test's line drains, say)
    std::time_t wake_second = -1;          // the last wake_by
};

class FakeConsole : public Console {
public:
    void gotoxy(int x, int y) override { screen.gotoxy(x, y); }
    int wherex() override { return screen.wherex(); }
    int wherey() override { return screen.wherey(); }
    void clrscr() override { screen.clrscr(); ++clears; }
    void print(const char* text, std::size_t length) override;
    void put_glyph(std::uint8_t ch) override { screen.put_glyph(ch); }
    bool kbhit() override;
    int getch() override;
    // An ESC among the keys (not the scan code of an extended key), or end_request set.
    bool end_requested() override;
    bool keyboard_failed() override { return keyboard_gone && keys.empty(); }
    bool gettext(int l, int t, int r, int b, void* dest) override { return screen.gettext(l, t, r, b, dest); }
    bool puttext(int l, int t, int r, int b, const void* src) override { return screen.puttext(l, t, r, b, src); }
    int run_command(const char* command) override;
    int visible_rows() override { return rows_shown; }

    // Keys as getch gives them: an extended key is two entries, 0 and the scan code.
    void type(const std::string& cp437_text);
    void press_extended(std::uint8_t scan);
    // Row y of the screen with trailing blanks removed.
    std::string row(int y) const;
    // Everything written to the stream, in order.
    const std::string& printed() const { return printed_; }

    ScreenModel screen;
    int rows_shown = 25;  // the terminal's height, as far as the screen's 25 rows go
    std::deque<int> keys;
    int clears = 0;
    std::vector<std::string> commands;
    std::function<void(const std::string&)> on_command;
    // Called by kbhit and end_requested when no key is waiting (a test can feed keys at a
    // chosen moment).
    std::function<void()> on_idle_kbhit;
    bool end_request = false;   // a request to end that is no key (a signal)
    bool keyboard_gone = false;  // the keyboard failed: once the keys are read, no more come

private:
    std::string printed_;
};

class FakeAsynch : public Asynch {
public:
    explicit FakeAsynch(FakeClock& clock) : clock_(&clock) {}

    int init_a1(int port, int speed_code, int parity, int stop_bits, int data_bits, int* ls, int* ms) override;
    int open_a2(int port, int input_queue, int output_queue, int irq, int address) override;
    int setop_a1(int port, int option, int value) override;
    int wrtch_a1(int port, std::uint8_t ch) override;
    int oqsiz_a1(int port, int* waiting) override;
    int oflsh_a1(int port) override;
    int close_a2(int port) override;
    int qsize_a1(int port, int* waiting, unsigned* port_status) override;
    int rdch_a1(int port, std::uint8_t* ch, int* waiting, unsigned* port_status) override;
    const char* problem(int) override { return open ? "" : problem_text.c_str(); }

    // The door unit's side.
    void receive(const std::string& bytes);  // bytes from the door unit into the input queue
    void hold() { held = true; }             // XOFF
    void release();                          // XON: the queue goes out on the line
    // What left on the line since the last take, as a byte string.
    std::string take_sent();

    struct Sent {
        std::uint8_t byte;
        std::int64_t at_ms;  // the fake clock when the byte was queued
    };
    std::vector<Sent> sent;           // every byte that reached the line
    std::deque<std::uint8_t> output;  // queued while held
    std::deque<std::uint8_t> input;
    std::size_t capacity = 512;
    bool held = false;
    bool open = false;
    bool refuse_open = false;         // the device cannot be opened
    std::string problem_text = "Porten kan inte \x94ppnas";
    int opened_port = 0;
    int speed_code = -1;
    int xonxoff = 0;
    int wrtch_calls = 0;
    std::function<void()> on_qsize;   // runs at every qsize_a1: once per pass of the main loop
    std::vector<std::string> calls;   // "init 1 7 0 0 3", "open 1 512 512", "setop 1 5 1", "flush", "close"

private:
    FakeClock* clock_;
    std::size_t taken_ = 0;
};

// Installs a fresh set of fakes for one test and a fresh terminal state; uninstalls after.
struct FakePlatform {
    FakePlatform();
    ~FakePlatform();
    FakeClock clock;
    FakeConsole console;
    FakeAsynch serial{clock};
};

// "\x1bY" row col, as the display protocol addresses a cell (rows and columns from 1).
std::string lcd_at(int row, int column);

// The 54 bytes the door display receives at start-up.
extern const std::string init_sequence;

// The texts of the fault blocks error_message wrote ("\nERROR !\n-------\ntext\n"), in order;
// anything else is kept as "malformed: ..." so a comparison shows it.
std::vector<std::string> fault_messages(const std::string& printed);

// A fresh directory for one test, removed at the end; `enter` makes it the working directory
// until the end (the programs read setup.dat from there).
class ScratchDir {
public:
    explicit ScratchDir(bool enter = false);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};
