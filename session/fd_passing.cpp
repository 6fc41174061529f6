// Descriptors passed beside a message on a Unix socket.
#include "session/fd_passing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Sends and receives one message on a Unix socket with a descriptor beside it as SCM_RIGHTS
// control data. The sender packs a single descriptor; the receiver walks the control messages,
// keeps the first descriptor for its caller and closes the others. Both repeat a call that a
// signal interrupted, and they share no state.
bool send_with_fd(int socket, const void* data, std::size_t length, int fd, int flags) {
    iovec iov{const_cast<void*>(data), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    do n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | flags);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(length);
}

ssize_t receive_with_fd(int socket, void* buffer, std::size_t size, int* passed_fd, int flags) {
    if (passed_fd) *passed_fd = -1;
    iovec io{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
    while (n < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // With a 16-byte aligned header, as on 64-bit Linux, a cmsg_len of 20 means one descriptor
        // and 24 means two: the buffer's padding leaves room for a second.
        int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < count; ++i) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            if (passed_fd && *passed_fd < 0)
                *passed_fd = got;
            else
                ::close(got);
        }
    }
    // A message cut short is no message of the protocol.
    if (n > 0 && (message.msg_flags & MSG_TRUNC)) {
        // A descriptor stored above stays in *passed_fd despite the -1, and is the caller's to
        // close.
        errno = EMSGSIZE;
        return -1;
    }
    return n;
}
