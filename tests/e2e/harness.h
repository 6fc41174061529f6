// End-to-end harness: a built program on a pty read through libvterm, its door line on a pty pair
// whose master the test drives with the door model.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "door/display.h"

struct VTerm;
struct VTermScreen;

namespace e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The door end of a serial line: the test holds the master, the program opens the slave.
class DoorLine {
public:
    DoorLine();
    ~DoorLine();
    DoorLine(const DoorLine&) = delete;
    DoorLine& operator=(const DoorLine&) = delete;

    const std::string& device() const { return slave_path_; }
    // Reads what has arrived (without waiting) into the model and the byte log.
    void pump();
    void send(const std::string& bytes);
    // The line speed the program set, in bit/s, read from the slave's settings.
    int speed() const;

    int master_fd() const { return master_; }
    door::Display display;
    std::string received;  // every byte from the program, in order

private:
    int master_ = -1;
    int slave_ = -1;  // kept open so the master never sees a hang-up between program runs
    std::string slave_path_;
};

// ser2net on the loopback, with a configuration of its own, serving `line`'s device: the door
// unit behind a serial device server. Started at once; stop() and start() take it away and bring
// it back on the same port, as a server restarting.
class Ser2net {
public:
    // rfc2217: telnet with the COM-port option, else the line's bytes as they are. `options`:
    // more lines of the connection's options ("    chardelay: false\n").
    Ser2net(const DoorLine& line, bool rfc2217, const std::filesystem::path& directory,
            const std::string& options = "");
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    void start();
    void stop();
    // The name for TAMBURO_COMn: rfc2217://127.0.0.1:PORT or socket://127.0.0.1:PORT.
    std::string url() const;
    int port() const { return port_; }

private:
    std::filesystem::path config_;
    std::filesystem::path log_;
    bool rfc2217_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A free TCP port on the loopback, for a server a test starts.
int free_loopback_port();

// A program on its own pty of 80x25 (or another size), as a user's terminal would run it.
class Program {
public:
    // input_fd, when given, becomes the program's standard input instead of its terminal.
    Program(const std::string& binary, const std::filesystem::path& directory,
            std::vector<std::string> environment, int input_fd = -1, int columns = 80, int rows = 25);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void pump();
    void type(const std::string& utf8_or_sequences);
    // The terminal takes a new size, as a window resized by the user: the program gets SIGWINCH.
    void resize(int columns, int rows);
    // Row y (from 1) of the screen in UTF-8, trailing blanks removed.
    std::string row(int y) const;
    std::string screen() const;  // all 25 rows, for failure messages
    // The terminal's title as the program last set it ("" before).
    const std::string& title() const { return title_; }
    // Every cell (character, colours, attributes) and the cursor: equal dumps, equal screens.
    std::string cells() const;
    // The cursor's look: "shown" or "hidden", its shape and whether it blinks.
    std::string cursor_look() const;
    // The pty's current termios, to compare with the one it had before the program started.
    bool termios_equal_to_start() const;
    pid_t pid() const { return pid_; }
    // True while the program sleeps in poll() or its kin: its loop waits for input, no send is
    // under way that could take a key typed now. Only meaningful together with a condition that
    // shows the program has done what the test last asked of it.
    bool idle() const;
    // Bytes the program has read with read() so far, from every descriptor.
    long long bytes_read() const;
    // The exit status once the program has ended (nullopt while it runs).
    std::optional<int> exit_status();
    int master_fd() const { return master_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    std::optional<int> status_;
    std::string title_;
    bool cursor_shown_ = true;
    int cursor_shape_ = 1;
    bool cursor_blinks_ = true;
    std::string start_termios_;
    std::string proc_;  // /proc/<pid>/
};

// A scratch directory with setup.dat in it, removed at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path path_;
};

// A session's place in a scratch directory: its runtime directory (mode 0700), returned, and a
// shell start-up file "shrc" whose prompt says where the shell runs: "inner$ " in a session,
// "outer$ " outside.
std::filesystem::path session_place(const ScratchDir& work);

// The lines of a conversation's record with their time stamps ("YYYY-MM-DD HH:MM:SS ") taken
// off, and lines joined for a comparison that shows them all.
std::vector<std::string> record_events(const std::filesystem::path& file);
std::string joined(const std::vector<std::string>& lines);

// Gives this process, and every process it starts from now on, mounts of its own, and mounts
// there a tmpfs with `options` (mount(8)'s -o) on the directory `where`: a full or a bare file
// system the rest of the machine never sees. The built programs stay reachable where they are.
// False, with the reason, where the system allows no such mount (then the caller skips).
bool private_tmpfs(const std::string& where, const std::string& options, std::string* why);

// The setup file for a port and a speed, with texts for F1 to F8, a command line and the flag;
// text is given in UTF-8 and stored in code page 437.
std::string setup_file(int speed, const std::vector<std::string>& texts, const std::string& command, int flag);
std::string to_cp437(const std::string& utf8);

// Pumps both sides until `done` holds or the deadline passes; true when it held.
bool wait_until(Program& program, DoorLine& line, const std::function<bool()>& done,
                Clock::duration timeout = 5s);

// One thing a test waits for, with the words a failure message names it by.
struct Condition {
    std::string what;
    std::function<bool()> holds;
};

// Pumps both sides until every condition holds in the same pass, or the deadline passes. The
// two ptys are not ordered with each other, so a screen and a door condition that belong to one
// step are waited for together. On failure the message names the conditions that did not hold
// and shows the screen, the display and the last bytes the door received.
::testing::AssertionResult wait_for(Program& program, DoorLine& line, const std::vector<Condition>& conditions,
                                    Clock::duration timeout = 5s);

// The screen: row y (from 1) is exactly `text`; `text` stands somewhere on it; it is blank.
Condition row_is(const Program& program, int y, const std::string& text);
Condition screen_has(const Program& program, const std::string& text);
Condition screen_lacks(const Program& program, const std::string& text);
Condition screen_blank(const Program& program);
// The program waits for input (see Program::idle).
Condition idle(const Program& program);
// The program has ended (its status is then in exit_status()).
Condition exited(Program& program);
// The door display: row y (1 to 4) begins with `text` (UTF-8, as row_text gives it); row y is blank.
Condition door_row(const DoorLine& line, int y, const std::string& text);
Condition door_row_blank(const DoorLine& line, int y);
// The bytes the door received from offset `mark` on are exactly `bytes`; they end with `bytes`.
Condition door_got(const DoorLine& line, std::size_t mark, const std::string& bytes);
Condition door_ends_with(const DoorLine& line, const std::string& bytes);
// The program has read `count` more bytes than `before` (an earlier bytes_read()): it has taken
// what was sent to it, where nothing else can be read meanwhile.
Condition has_read(const Program& program, long long before, long long count);

std::string bin_dir();

// The processes (other than this one) whose environment holds TAMBRES2_E2E_TAG=tag: a test tags
// everything it starts, so it can end the lot, whatever state they were left in.
std::vector<pid_t> processes_tagged(const std::string& tag);

// Keys as an xterm sends them.
inline const std::string key_f1 = "\x1bOP", key_f2 = "\x1bOQ", key_f9 = "\x1b[20~", key_f10 = "\x1b[21~",
                         key_up = "\x1b[A", key_esc = "\x1b";

// The 54 bytes the display receives first.
extern const std::string init_sequence;
inline const std::string clear_display = "\x1bL\x1bJ";
inline const std::string closing_sequence = "\x1bR\x1bi\x0c";
std::string lcd_at(int row, int column);
// A byte string shown as hex, for failure messages.
std::string hex(const std::string& bytes);

}  // namespace e2e
