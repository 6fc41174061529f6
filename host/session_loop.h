// The session host's loop: the one place that polls the terminal, the pty, the control socket
// and the resident copies' connections (the program's output is read by a thread that hands it
// to the loop).
#pragma once

#include <termios.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/terminal_back.h"
#include "session/memory_file.h"

// What start_session_host has made ready for the loop; the loop owns it all from then on.
struct SessionSetup {
    int terminal_fd = -1;  // the user's terminal, a description of the host's own, non-blocking
    int lend_fd = -1;      // the same terminal, blocking, lent to a copy for an activation
    termios saved{};       // the terminal's mode before the session
    int master_fd = -1;    // the shell's pty
    int slave_fd = -1;     // kept open for the host's life, so the master never hangs up
    std::string slave_path;
    int listen_fd = -1;    // the control socket
    std::unique_ptr<MappedPcMemory> memory;  // the PC memory file, mapped
    std::string session_dir;
};

// Takes what the loop needs besides `setup` (its signals, the output thread, room for the first
// copy) and says so through `started`: an empty text, or why the session cannot run (then it
// returns 1 at once, having relayed nothing). Then relays and plays the PC until the shell ends or
// SIGTERM, SIGHUP or SIGINT comes, and ends in order: the terminal back in its saved mode, the
// copies' connections closed, the session directory removed. Returns the host's exit status.
int run_session(SessionSetup& setup, const std::function<void(const std::string& failure)>& started);

// Removes a session directory and what a host leaves in it; the host's own files go even where
// no descriptor is left to read the directory with.
void remove_session_dir(const std::string& dir);
