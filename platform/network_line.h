// A door line reached over the network: rfc2217://HOST:PORT (telnet with the COM-port option, the
// far port set to the line's format) or socket://HOST:PORT (the line's bytes as they are).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial_line.h"
#include "platform/telnet_reader.h"

// True when `name` asks for the network rather than a device.
bool is_network_line_name(const std::string& name);

struct NetworkAddress {
    bool telnet = false;  // rfc2217://, else socket://
    std::string host;
    std::string port;
};

// The address a name gives, or false for a malformed one. The host may be a name, an IPv4
// address or an IPv6 address in brackets; the port is a number from 1 to 65535.
bool parse_network_line_name(const std::string& name, NetworkAddress* address);

class NetworkLine {
public:
    NetworkLine();
    ~NetworkLine();
    NetworkLine(const NetworkLine&) = delete;
    NetworkLine& operator=(const NetworkLine&) = delete;

    // Connects to the address `name` gives. A connection that the far end has not answered within
    // a moment stays under way: open() again looks at it without waiting (connecting()), and gives
    // it up after some seconds. False with the reason in `problem`; `lasting` when the name itself
    // is wrong.
    bool open(int number, const std::string& name, const LineFormat& format, char* problem, std::size_t size,
              bool* lasting);
    bool is_open() const { return fd_ >= 0 && !connecting_; }
    bool connecting() const { return connecting_; }
    int fd() const { return is_open() ? fd_ : -1; }
    // POLLOUT while bytes of our own (telnet answers, format commands) wait for the socket.
    short own_events() const;
    // Writes what of our own waits; false (errno set) when the connection is gone.
    bool flush_own();
    // The line's bytes, as read(2): -1 with EAGAIN when none came (telnet bytes alone are not
    // line bytes), 0 when the far end closed, -1 with errno for a fault (EPROTO: the server broke
    // the telnet protocol).
    ssize_t read(std::uint8_t* bytes, std::size_t n);
    // As writev(2), in line bytes.
    ssize_t writev(const iovec* pieces, int count);
    int set_format(const LineFormat& format);
    // Bytes written that have not gone out on the network yet: the transmitter's state.
    int unsent() const;
    // Bytes written that the far end has not acknowledged yet. A close waits for these: a
    // socket closed with data unread is reset, and a reset may cost the far end what it holds.
    int undelivered() const;
    void discard_unsent() { own_.clear(); }
    // Line bytes that can be read now without waiting; -1 (errno set) when the connection is gone.
    int waiting();
    // `orderly`: the server is given a moment to write out what it has (see the definition);
    // a line that has gone is closed at once.
    void close(bool orderly = true);

private:
    struct Lookup;
    bool connect_next(char* problem, std::size_t size);
    void end_lookup();
    bool finish_connect(int error, char* problem, std::size_t size);
    void connected();
    void note(char* problem, std::size_t size, const char* what, const char* reason);
    ssize_t read_socket(std::uint8_t* bytes, std::size_t n);

    int fd_ = -1;
    int number_ = 0;
    std::string name_;
    NetworkAddress address_;
    bool connecting_ = false;
    std::unique_ptr<Lookup> lookup_;  // the name's addresses, being looked up
    std::chrono::steady_clock::time_point give_up_{};
    LineFormat format_;
    TelnetReader telnet_;
    TelnetOutput own_;  // telnet bytes of ours, and escaped line bytes the socket did not take
    std::uint8_t held_[512] = {};  // line bytes read ahead by waiting()
    std::size_t held_size_ = 0;
};
