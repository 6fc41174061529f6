// The session host's loop: the one place that polls the terminal, the pty, the control socket
// and the resident copies' connections (the program's output is read by a thread that hands it
// to the loop).
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

// What start_session_host has made ready for the loop; the loop owns it all from then on.
struct SessionSetup {
    int terminal_fd = -1;  // the user's terminal, a description of the host's own, non-blocking
    int lend_fd = -1;      // the same terminal, blocking, lent to a copy for an activation
    termios saved{};       // the terminal's mode before the session
    int master_fd = -1;    // the shell's pty
    int slave_fd = -1;     // kept open for the host's life, so the master never hangs up
    std::string slave_path;
    int listen_fd = -1;    // the control socket
    int memory_fd = -1;    // the PC memory file, and its mapping
    std::uint8_t* memory = nullptr;
    std::string session_dir;
};

// Relays and plays the PC until the shell ends or SIGTERM, SIGHUP or SIGINT comes, then ends in
// order: the terminal back in its saved mode, the copies' connections closed, the session
// directory removed. Returns the host's exit status.
int run_session(SessionSetup& setup);

// The terminal modes a program may have left on, switched off, and the plain pen: what the host
// writes when it ends, and what the guardian writes after a host that could not.
inline constexpr char terminal_modes_off[] =
    "\x1b[?25h\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?1l\x1b>\x1b[0m";
inline constexpr char terminal_main_screen[] = "\x1b[?1049l";

// Removes a session directory and what a host leaves in it.
void remove_session_dir(const std::string& dir);
