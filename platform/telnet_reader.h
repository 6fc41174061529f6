// The telnet side of a door line reached over the network: what the server sends split into the
// line's bytes and its requests, and the COM-port commands that set the far port's format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telnet {

constexpr std::uint8_t iac = 255, dont_ = 254, do_ = 253, wont = 252, will = 251, sb = 250, se = 240;
constexpr std::uint8_t binary = 0, suppress_go_ahead = 3, com_port = 44;
// COM-port option commands as the client sends them; the server answers each with 100 added.
constexpr std::uint8_t set_baudrate = 1, set_datasize = 2, set_parity = 3, set_stopsize = 4, set_control = 5;

}  // namespace telnet

// Bytes for the server, gathered in fixed storage: nothing is allocated on a busy line.
class TelnetOutput {
public:
    static constexpr std::size_t capacity = 2048;

    std::size_t size() const { return size_; }
    std::size_t room() const { return capacity - size_; }
    const std::uint8_t* data() const { return bytes_; }
    // False, and nothing added, when the whole of it does not fit.
    bool add(const std::uint8_t* bytes, std::size_t n);
    void drop_front(std::size_t n);
    void clear() { size_ = 0; }

private:
    std::uint8_t bytes_[capacity] = {};
    std::size_t size_ = 0;
};

// The line format as the COM-port option names it.
struct FarFormat {
    std::uint32_t baud = 9600;
    std::uint8_t data_bits = 8;  // 5 to 8
    std::uint8_t parity = 1;     // 1 none, 2 odd, 3 even
    std::uint8_t stop_bits = 1;  // 1 one, 2 two
};

// The client's end of the negotiation. We offer the COM-port option and binary transmission both
// ways, agree to the server suppressing go-ahead, and refuse everything else; a request is
// answered only when it would change the option's state, so two ends cannot loop.
class TelnetReader {
public:
    // Longest subnegotiation kept; a longer one is a server gone wrong (see failed()).
    static constexpr std::size_t longest_subnegotiation = 1024;

    // What a new connection sends first.
    void start(TelnetOutput& out);
    // Splits `n` bytes from the server: the line's bytes go to `data` (room for n), answers to
    // `out`. Returns how many line bytes there were.
    std::size_t feed(const std::uint8_t* in, std::size_t n, std::uint8_t* data, TelnetOutput& out);
    // The commands that set the far port to `format`, at once (a server that refuses the option
    // ignores them).
    void set_format(const FarFormat& format, TelnetOutput& out);
    // Doubles every 0xFF of `n` line bytes into `out`, as far as they fit whole; returns how many
    // line bytes went in.
    static std::size_t escape(const std::uint8_t* in, std::size_t n, TelnetOutput& out);

    bool com_port_taken() const { return com_port_taken_; }
    // The server broke the protocol (a subnegotiation without end): the connection is no good.
    bool failed() const { return failed_; }
    // The speed the server last said its port runs at (0 before it said any).
    std::uint32_t far_baud() const { return far_baud_; }

private:
    enum class State { data, command, option, sub, sub_command };

    void option(std::uint8_t verb, std::uint8_t opt, TelnetOutput& out);
    void subnegotiation_done();
    void send_format(TelnetOutput& out);
    static void send3(TelnetOutput& out, std::uint8_t verb, std::uint8_t opt);

    State state_ = State::data;
    std::uint8_t verb_ = 0;
    std::uint8_t sub_[longest_subnegotiation] = {};
    std::size_t sub_size_ = 0;
    bool sub_overlong_ = false;
    // Which options each side has on, as far as we have agreed (RFC 1143, without the queue).
    bool ours_[256] = {};
    bool theirs_[256] = {};
    bool com_port_taken_ = false;
    FarFormat format_;
    bool failed_ = false;
    std::uint32_t far_baud_ = 0;
};
