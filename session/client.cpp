// The session's control socket from a program's side, and the resident copy's activation loop.
#include "session/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "session/activation.h"
#include "session/fd_passing.h"
#include "session/protocol.h"

namespace {

void say(std::string* why, const std::string& text) {
    if (why) *why = text;
}

}  // namespace

int session_connect(const std::string& session_dir, std::string* why) {
    std::string path = session_dir + "/" + session_socket_name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        say(why, path + ": " + std::strerror(errno));
        return -1;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        say(why, path + ": not a private socket of this user's");
        return -1;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        say(why, path + ": name too long for a socket");
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        say(why, std::string("socket: ") + std::strerror(errno));
        return -1;
    }
    int r;
    do r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        say(why, path + ": " + std::strerror(errno));
        close(fd);
        return -1;
    }
    ucred peer {};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
        say(why, path + ": answered by a process of another user");
        close(fd);
        return -1;
    }
    return fd;
}

bool session_send(int fd, const void* message, std::size_t length) {
    ssize_t n;
    do n = send(fd, message, length, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(length);
}

ssize_t session_receive(int fd, void* buffer, std::size_t size, int* passed_fd, bool wait) {
    return receive_with_fd(fd, buffer, size, passed_fd, wait ? 0 : MSG_DONTWAIT);
}

std::uint16_t session_allocate(int fd, std::uint16_t* psp, std::uint16_t* segment, std::string* why) {
    AllocateMsg request;
    AllocatedMsg answer;
    if (!session_send(fd, &request, sizeof request)) {
        say(why, std::string("asking the session host for memory: ") + std::strerror(errno));
        return 8;
    }
    ssize_t n = session_receive(fd, &answer, sizeof answer, nullptr);
    if (n != sizeof answer || answer.header.type != SessionMsg::allocated) {
        say(why, "the session host gave no memory");
        return 8;
    }
    *psp = answer.psp;
    *segment = answer.segment;
    if (answer.result != 0) say(why, "the session host has no memory left");
    return answer.result;
}

std::uint16_t session_release(const std::string& session_dir, std::uint16_t psp, std::string* why) {
    int fd = session_connect(session_dir, why);
    if (fd < 0) return isremove_no_block;
    ReleaseMsg request;
    request.psp = psp;
    ReleasedMsg answer;
    std::uint16_t result = isremove_no_block;
    if (!session_send(fd, &request, sizeof request))
        say(why, std::string("asking the session host to release: ") + std::strerror(errno));
    else if (session_receive(fd, &answer, sizeof answer, nullptr) != sizeof answer ||
             answer.header.type != SessionMsg::released)
        say(why, "the session host gave no answer");
    else
        result = answer.result;
    close(fd);
    return result;
}

bool session_start_shell(const std::string& session_dir, std::string* why) {
    int fd = session_connect(session_dir, why);
    if (fd < 0) return false;
    StartShellMsg request;
    bool sent = session_send(fd, &request, sizeof request);
    if (!sent) say(why, std::string("asking the session host for the shell: ") + std::strerror(errno));
    close(fd);
    return sent;
}

// The copy's side of one activation: its terminal, snapshot and pending bytes, and whether the
// host has asked it to end.
namespace {

int connection_fd = -1;
Activation* running = nullptr;
bool end_requested = false;
bool host_gone = false;

}  // namespace

Activation* current_activation() { return running; }

int activation_connection_fd() { return connection_fd; }

namespace {

// The host is gone, and with it the loan: the guardian gives the terminal back to the user's
// shell at once, so what the handler still draws as it closes in order must not reach it.
void stop_drawing() {
    if (!running || running->terminal_fd < 0) return;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, running->terminal_fd);
    close(null);
}

}  // namespace

bool activation_end_requested() {
    if (end_requested || connection_fd < 0) return end_requested;
    // Only EndMsg is expected while an activation runs; anything else is read and dropped so it
    // cannot stand between the copy and the host's later messages.
    for (;;) {
        MsgHeader header;
        int passed = -1;
        ssize_t n = session_receive(connection_fd, &header, sizeof header, &passed, false);
        if (passed >= 0) close(passed);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0 && !(n < 0 && errno == EMSGSIZE)) {
            end_requested = host_gone = true;
            stop_drawing();
            break;
        }
        if (n >= 1 && header.type == SessionMsg::end) {
            end_requested = true;
            break;
        }
    }
    return end_requested;
}

namespace {

// With TAMBRES2_EVENT_LOG naming a file, the copy appends a line for each event it hands its
// handler: a way to watch activations that show nothing on the screen.
void log_event(const char* path, const IV_EVENT& event) {
    if (!path || !*path) return;
    int log = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (log < 0) return;
    char line[128];
    int n = std::snprintf(line, sizeof line, "event key=%04x action=%d time_action=%d time_index=%d\n",
                          event.key.word(), event.key.action, event.time_action, event.time_index);
    if (n > 0) {
        ssize_t ignored = write(log, line, static_cast<std::size_t>(n));
        (void)ignored;
    }
    close(log);
}

}  // namespace

void resident_copy_loop(int fd, IvHandler handler) {
    connection_fd = fd;
    const char* event_log = std::getenv("TAMBRES2_EVENT_LOG");
    // An ActivateMsg is 8 KB; kept off the stack the handler runs on. What comes is read into
    // `incoming`; the activation waiting for the host's answer is `message`.
    auto message = std::make_unique<ActivateMsg>();
    auto incoming = std::make_unique<ActivateMsg>();
    auto activation = std::make_unique<Activation>();
    auto done_message = std::make_unique<DoneMsg>();
    int terminal = -1;  // the terminal lent with `message`, while it waits for an answer
    bool asked = false;
    auto drop = [&] {
        if (terminal >= 0) close(terminal);
        terminal = -1;
        asked = false;
    };
    for (;;) {
        int passed = -1;
        ssize_t n = session_receive(fd, incoming.get(), sizeof *incoming, &passed);
        if (n < 0 && errno == EMSGSIZE) continue;
        if (n <= 0) _exit(0);
        const SessionMsg type = incoming->header.type;
        if (type == SessionMsg::end) _exit(0);
        if (type == SessionMsg::proceed && static_cast<std::size_t>(n) >= sizeof(ProceedMsg)) {
            if (passed >= 0) close(passed);
            ProceedMsg answer;
            std::memcpy(&answer, static_cast<const void*>(incoming.get()), sizeof answer);
            // An answer to an activation dropped already (a newer one came) is no answer to this one.
            if (!asked || answer.serial != message->serial) continue;
            if (!answer.go) {
                drop();
                continue;
            }
            asked = false;
        } else if (type == SessionMsg::activate) {
            if (n != sizeof *incoming) {
                // An activation the copy cannot read is answered at once, so the host never waits
                // frozen for it.
                if (passed >= 0) close(passed);
                DoneMsg done;
                if (!session_send(fd, &done, sizeof done)) _exit(0);
                continue;
            }
            // The host sends an activation only once it has stopped waiting for the one before:
            // that one is dropped unrun.
            drop();
            std::swap(message, incoming);
            terminal = passed;
            BeginMsg begin;
            begin.serial = message->serial;
            begin.pid = static_cast<std::int32_t>(getpid());
            if (!session_send(fd, &begin, sizeof begin)) _exit(0);
            asked = true;
            continue;
        } else {
            if (passed >= 0) close(passed);
            continue;
        }

        *activation = Activation{};
        activation->terminal_fd = terminal;
        activation->cursor_x = message->cursor_x;
        activation->cursor_y = message->cursor_y;
        activation->columns = message->columns;
        activation->rows = message->rows;
        std::memcpy(activation->cells, message->cells, sizeof activation->cells);
        activation->pending = message->pending;
        activation->pending_length = std::min<std::size_t>(message->pending_length, activation_pending_max);
        std::memcpy(activation->unused, activation->pending, activation->pending_length);
        activation->prelude = message->prelude;
        activation->prelude_length = std::min<std::size_t>(message->prelude_length, sizeof message->prelude);
        activation->unused_length = activation->pending_length;
        end_requested = false;
        running = activation.get();
        log_event(event_log, message->event);
        if (handler) handler(&message->event);
        running = nullptr;
        DoneMsg& done = *done_message;
        done = DoneMsg{};
        done.drew = activation->drew ? 1 : 0;
        done.unused_length = static_cast<std::uint16_t>(std::min(activation->unused_length, activation_pending_max));
        std::memcpy(done.unused, activation->unused, done.unused_length);
        bool answered = session_send(fd, &done, sizeof done);
        drop();
        if (!answered || host_gone) _exit(0);
    }
}
