// A program's side of the session's control socket: connecting with the ownership checks, the
// memory exchanges of the installing and removing runs, and the resident copy's activation loop.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/resident_toolkit.h"

// Connects to the control socket of the session in session_dir. Refused (-1, the reason in *why)
// unless the socket is a socket owned by this user with no rights for others, and the process
// that answers runs as this user.
int session_connect(const std::string& session_dir, std::string* why = nullptr);

// One message each way; retries EINTR, never raises SIGPIPE. receive: the message's length, 0
// when the host has closed, -1 on error; a passed descriptor lands in *passed_fd (else -1).
bool session_send(int fd, const void* message, std::size_t length);
ssize_t session_receive(int fd, void* buffer, std::size_t size, int* passed_fd, bool wait = true);

// AllocateMsg -> AllocatedMsg on fd, which from then on is the copy's registration. Returns the
// host's result, or 8 with the reason in *why when no answer came.
std::uint16_t session_allocate(int fd, std::uint16_t* psp, std::uint16_t* segment, std::string* why = nullptr);
// ReleaseMsg -> ReleasedMsg on a connection of its own: isremove's result, or 9 with the reason
// in *why when the host could not be asked.
std::uint16_t session_release(const std::string& session_dir, std::uint16_t psp, std::string* why = nullptr);
// Tells the host of a session this run started to start its shell.
bool session_start_shell(const std::string& session_dir, std::string* why = nullptr);

// The resident copy: waits on its registration for activations and runs handler for each, once
// the host has answered its BeginMsg with go, with current_activation() filled and the lent
// terminal closed afterwards; an activation the host gave up is dropped unrun. Ends the process (status 0)
// when the host ends the copy or closes the connection. With TAMBRES2_EVENT_LOG naming a file,
// a line is appended there for each event handed to the handler.
[[noreturn]] void resident_copy_loop(int fd, IvHandler handler);
