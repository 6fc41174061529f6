// One message on the session's control socket with a descriptor beside it (SCM_RIGHTS): how the
// host lends the user's terminal to a copy for an activation.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Sends the message with fd beside it; true when the whole message went. Retries EINTR and never
// raises SIGPIPE; flags (MSG_DONTWAIT) are added to the send's own.
bool send_with_fd(int socket, const void* data, std::size_t length, int fd, int flags = 0);

// Receives one message: its length, 0 when the peer has closed, -1 on error (EMSGSIZE for a
// message cut short). The first descriptor passed lands in *passed_fd, close-on-exec (else -1);
// any beyond it is closed, so none stays open by mistake. Retries EINTR; flags (MSG_DONTWAIT) are
// added to the receive's own.
ssize_t receive_with_fd(int socket, void* buffer, std::size_t size, int* passed_fd, int flags = 0);
