// Starting a session host on the user's terminal, and the small parent that stays behind it.
#pragma once

#include <string>

// Forks the session host on this process's terminal: a private session directory with the PC
// memory and the control socket, a pty sized like the terminal (its shell starts when a
// StartShellMsg comes), the terminal cleared and in raw mode, relayed both ways. Returns 0 once
// the control socket accepts, with TAMBRES2_SESSION set in this process's environment and its
// standard output and error on the pty, so what it writes next is in the session's screen.
// Otherwise non-zero, nothing started and the terminal as it was, with the reason in *error.
int start_session_host(std::string* error);

// For the process that started the host, once it has nothing else to do: waits for the host to
// end, passing SIGTERM and SIGHUP on to it, then puts the terminal back as it was before the
// host started (also after the host was killed), removes the session's objects and exits 0.
// Exits 0 at once when this process started no host.
[[noreturn]] void become_session_guardian();

// For the process that started the host, when what it started the session for has failed: ends
// the host (in order where it can; a host that is already dead or does not end is dealt with as
// the guardian would), puts the terminal back, removes the session's objects, and gives this
// process its standard output and error on the terminal again, with TAMBRES2_SESSION unset, so
// that its message reaches the user. Does nothing when this process started no host.
void stop_session_host();
