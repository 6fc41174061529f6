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

#include "display.h"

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

// A program on its own pty of 80x25, as a user's terminal would run it.
class Program {
public:
    Program(const std::string& binary, const std::filesystem::path& directory,
            std::vector<std::string> environment);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void pump();
    void type(const std::string& utf8_or_sequences);
    // Row y (from 1) of the screen in UTF-8, trailing blanks removed.
    std::string row(int y) const;
    std::string screen() const;  // all 25 rows, for failure messages
    // The pty's current termios, to compare with the one the program started with.
    bool termios_equal_to_start() const;
    pid_t pid() const { return pid_; }
    // The exit status once the program has ended (nullopt while it runs).
    std::optional<int> exit_status();
    int master_fd() const { return master_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    std::optional<int> status_;
    std::string start_termios_;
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

// The setup file for a port and a speed, with texts for F1 to F8, a command line and the flag;
// text is given in UTF-8 and stored in code page 437.
std::string setup_file(int speed, const std::vector<std::string>& texts, const std::string& command, int flag);
std::string to_cp437(const std::string& utf8);

// Pumps both sides until `done` holds or the deadline passes; true when it held.
bool wait_until(Program& program, DoorLine& line, const std::function<bool()>& done,
                Clock::duration timeout = 5s);

std::string bin_dir();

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
