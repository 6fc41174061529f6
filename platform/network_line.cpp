// A door line reached over the network.
#include "platform/network_line.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using steady = std::chrono::steady_clock;

const std::string telnet_scheme = "rfc2217://";
const std::string raw_scheme = "socket://";

// A server on the loopback or the local network answers a connection within this; a slower one
// is looked at again by the next open() instead of holding up the program's loop.
constexpr int connect_wait_ms = 200;
// A connection not answered in this long is given up and tried afresh.
constexpr auto connect_limit = std::chrono::seconds(5);
// How long a close waits for the server to close its end.
constexpr int close_wait_ms = 500;
// A far end that stops answering (its host gone, its cable pulled) is found by the kernel's
// keepalive probes and by unacknowledged data, within about ten seconds.
constexpr int keepalive_idle_s = 5, keepalive_interval_s = 2, keepalive_count = 3;
constexpr unsigned user_timeout_ms = 10000;

void set_option(int fd, int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

bool is_network_line_name(const std::string& name) {
    return name.starts_with(telnet_scheme) || name.starts_with(raw_scheme);
}

bool parse_network_line_name(const std::string& name, NetworkAddress* address) {
    std::string rest;
    if (name.starts_with(telnet_scheme)) {
        address->telnet = true;
        rest = name.substr(telnet_scheme.size());
    } else if (name.starts_with(raw_scheme)) {
        address->telnet = false;
        rest = name.substr(raw_scheme.size());
    } else {
        return false;
    }
    std::size_t colon;
    if (rest.starts_with("[")) {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
        address->host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.find(':');
        if (colon == std::string::npos || rest.find(':', colon + 1) != std::string::npos) return false;
        address->host = rest.substr(0, colon);
    }
    address->port = rest.substr(colon + 1);
    if (address->host.empty() || address->port.empty() || address->port.size() > 5) return false;
    for (char c : address->host)
        if (c <= ' ' || c == '/' || c == '@' || static_cast<unsigned char>(c) >= 0x7F) return false;
    for (char c : address->port)
        if (c < '0' || c > '9') return false;
    const long port = std::strtol(address->port.c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

void NetworkLine::note(char* problem, std::size_t size, const char* what, const char* reason) {
    int n = std::snprintf(problem, size, "COM%d (%s) %s", number_, name_.c_str(), what);
    if (!reason || n < 0 || n >= static_cast<int>(size) - 2) return;
    std::snprintf(problem + n, size - n, ": %s", reason);
    // The notice goes to a code-page-437 screen, and a translated system message is not CP437.
    for (char* c = problem + n; *c; ++c)
        if (static_cast<unsigned char>(*c) >= 0x80) *c = '?';
}

bool NetworkLine::open(int number, const std::string& name, const LineFormat& format, char* problem,
                       std::size_t size, bool* lasting) {
    if (lasting) *lasting = false;
    format_ = format;
    if (lookup_ && name == name_) return connect_next(problem, size);
    if (connecting_ && name == name_) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            return finish_connect(error, problem, size);
        }
        if (steady::now() < give_up_) {
            note(problem, size, "ansluts", nullptr);
            return false;
        }
        close();
        note(problem, size, "svarar inte", nullptr);
        return false;
    }
    close();
    end_lookup();
    number_ = number;
    name_ = name;
    if (!parse_network_line_name(name, &address_)) {
        note(problem, size,
             "\x84r ingen giltig adress (rfc2217://V\x8eRD:PORT eller socket://V\x8eRD:PORT)", nullptr);
        if (lasting) *lasting = true;
        return false;
    }
    return connect_next(problem, size);
}

// A name is looked up in the background (a name server that does not answer would otherwise
// hold up the program's loop for many seconds): open() waits a moment for the answer, and a later
// open() looks at it again without waiting.
struct NetworkLine::Lookup {
    std::string host, port;
    addrinfo hints{};
    gaicb request{};
};

void NetworkLine::end_lookup() {
    if (!lookup_) return;
    // A lookup under way cannot always be called off; its storage is then left to it.
    if (::gai_cancel(&lookup_->request) == EAI_NOTCANCELED) {
        (void)lookup_.release();
        return;
    }
    if (lookup_->request.ar_result) ::freeaddrinfo(lookup_->request.ar_result);
    lookup_.reset();
}

NetworkLine::NetworkLine() = default;

NetworkLine::~NetworkLine() {
    close();
    end_lookup();
}

// Every address the name has is tried in turn ("localhost" is ::1 and 127.0.0.1, and a server
// may listen on one of them only); the reason given is the last one's.
bool NetworkLine::connect_next(char* problem, std::size_t size) {
    if (!lookup_) {
        lookup_ = std::make_unique<Lookup>();
        lookup_->host = address_.host;
        lookup_->port = address_.port;
        lookup_->hints.ai_family = AF_UNSPEC;
        lookup_->hints.ai_socktype = SOCK_STREAM;
        lookup_->hints.ai_flags = AI_NUMERICSERV;
        lookup_->request.ar_name = lookup_->host.c_str();
        lookup_->request.ar_service = lookup_->port.c_str();
        lookup_->request.ar_request = &lookup_->hints;
        gaicb* list[] = {&lookup_->request};
        if (int error = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr)) {
            lookup_.reset();
            note(problem, size, "kunde inte sl\x86s upp", gai_strerror(error));
            return false;
        }
        const gaicb* waiting[] = {&lookup_->request};
        const timespec moment{0, connect_wait_ms * 1000000L};
        ::gai_suspend(waiting, 1, &moment);
    }
    const int looked_up = ::gai_error(&lookup_->request);
    if (looked_up == EAI_INPROGRESS) {
        note(problem, size, "sl\x86s upp", nullptr);
        return false;
    }
    addrinfo* found = lookup_->request.ar_result;
    lookup_->request.ar_result = nullptr;
    lookup_.reset();
    if (looked_up != 0) {
        if (found) ::freeaddrinfo(found);
        note(problem, size, "kunde inte sl\x86s upp",
             looked_up == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(looked_up));
        return false;
    }
    int error = ENOENT;
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);  // a key goes at once, not with the next one
        set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
        set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepalive_idle_s);
        set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepalive_interval_s);
        set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, keepalive_count);
        set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(user_timeout_ms));
        int r;
        do r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        while (r != 0 && errno == EINTR);
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            while ((r = ::poll(&p, 1, connect_wait_ms)) < 0 && errno == EINTR) {
            }
            if (r == 0) {
                // Still under way: looked at again by the next open().
                ::freeaddrinfo(found);
                fd_ = fd;
                connecting_ = true;
                give_up_ = steady::now() + connect_limit;
                note(problem, size, "ansluts", nullptr);
                return false;
            }
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            r = error == 0 ? 0 : -1;
        } else if (r != 0) {
            error = errno;
        }
        if (r == 0) {
            ::freeaddrinfo(found);
            fd_ = fd;
            connected();
            return true;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    note(problem, size, "kunde inte anslutas", std::strerror(error));
    return false;
}

bool NetworkLine::finish_connect(int error, char* problem, std::size_t size) {
    connecting_ = false;
    if (error != 0) {
        close();
        note(problem, size, "kunde inte anslutas", std::strerror(error));
        return false;
    }
    connected();
    return true;
}

void NetworkLine::connected() {
    connecting_ = false;
    own_.clear();
    held_size_ = 0;
    if (address_.telnet) {
        telnet_.start(own_);
        set_format(format_);
        flush_own();
    }
}

void NetworkLine::close(bool orderly) {
    if (orderly && is_open()) {
        // A socket closed with bytes unread is reset, and a reset can cost the server what it
        // has not yet written to its port (the closing sequence, say). So: our end first, then
        // what the server still sends is read until it closes too, for a moment at most.
        ::shutdown(fd_, SHUT_WR);
        const auto deadline = steady::now() + std::chrono::milliseconds(close_wait_ms);
        for (;;) {
            std::uint8_t unread[512];
            const ssize_t n = ::read(fd_, unread, sizeof unread);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connecting_ = false;
    own_.clear();
    held_size_ = 0;
}

short NetworkLine::own_events() const {
    return is_open() && own_.size() > 0 ? POLLOUT : 0;
}

bool NetworkLine::flush_own() {
    while (own_.size() > 0) {
        ssize_t n = ::send(fd_, own_.data(), own_.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        own_.drop_front(static_cast<std::size_t>(n));
    }
    return true;
}

ssize_t NetworkLine::read_socket(std::uint8_t* bytes, std::size_t n) {
    for (;;) {
        std::uint8_t wire[512];
        // read(2), not recv(2): the same bytes, and counted as read by the system as a device's are.
        ssize_t got = ::read(fd_, address_.telnet ? wire : bytes, std::min(n, sizeof wire));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !address_.telnet) return got;
        // Telnet bytes alone give no line bytes; the next recv() says whether more came.
        const std::size_t kept = telnet_.feed(wire, static_cast<std::size_t>(got), bytes, own_);
        if (telnet_.failed()) {
            errno = EPROTO;
            return -1;
        }
        if (own_.size() > 0 && !flush_own()) return -1;
        if (kept > 0) return static_cast<ssize_t>(kept);
    }
}

ssize_t NetworkLine::read(std::uint8_t* bytes, std::size_t n) {
    if (!is_open()) {
        errno = EBADF;
        return -1;
    }
    if (n == 0) return 0;
    if (held_size_ > 0) {
        const std::size_t k = std::min(n, held_size_);
        std::memcpy(bytes, held_, k);
        std::memmove(held_, held_ + k, held_size_ - k);
        held_size_ -= k;
        return static_cast<ssize_t>(k);
    }
    return read_socket(bytes, n);
}

int NetworkLine::waiting() {
    if (!is_open()) {
        errno = EBADF;
        return -1;
    }
    if (held_size_ < sizeof held_) {
        ssize_t got = read_socket(held_ + held_size_, sizeof held_ - held_size_);
        if (got > 0) held_size_ += static_cast<std::size_t>(got);
        // What came before the far end closed is still read; the loss is seen after it.
        if (got == 0 && held_size_ == 0) {
            errno = 0;
            return -1;
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && held_size_ == 0) return -1;
    }
    return static_cast<int>(held_size_);
}

ssize_t NetworkLine::writev(const iovec* pieces, int count) {
    if (!is_open()) {
        errno = EBADF;
        return -1;
    }
    if (!address_.telnet) {
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(pieces);
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n;
        do n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    // Our own bytes go first; while the socket holds them back, the line's bytes wait too.
    if (!flush_own()) return -1;
    if (own_.size() > 0) {
        errno = EAGAIN;
        return -1;
    }
    std::size_t taken = 0;
    for (int i = 0; i < count; ++i) {
        const auto* b = static_cast<const std::uint8_t*>(pieces[i].iov_base);
        const std::size_t k = TelnetReader::escape(b, pieces[i].iov_len, own_);
        taken += k;
        if (k < pieces[i].iov_len) break;
    }
    if (!flush_own()) return -1;
    return static_cast<ssize_t>(taken);
}

int NetworkLine::set_format(const LineFormat& format) {
    format_ = format;
    if (!address_.telnet || !is_open()) return 0;
    static const std::uint32_t bauds[] = {110, 150, 300, 600, 1200, 2400, 4800, 9600};
    if (format.speed_code < 0 || format.speed_code > 7 || format.data_bits < 0 || format.data_bits > 3)
        return EINVAL;
    FarFormat far;
    far.baud = bauds[format.speed_code];
    far.data_bits = static_cast<std::uint8_t>(5 + format.data_bits);
    far.parity = static_cast<std::uint8_t>(format.parity == 1 ? 2 : format.parity == 2 ? 3 : 1);
    far.stop_bits = static_cast<std::uint8_t>(format.stop_bits ? 2 : 1);
    telnet_.set_format(far, own_);
    return flush_own() ? 0 : errno;
}

int NetworkLine::unsent() const {
    if (fd_ < 0) return 0;
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQNSD, &queued) != 0) queued = 0;
    return queued + static_cast<int>(own_.size());
}

int NetworkLine::undelivered() const {
    if (fd_ < 0) return 0;
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) queued = 0;
    return queued + static_cast<int>(own_.size());
}
