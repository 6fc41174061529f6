// The telnet side of a door line reached over the network.
#include "platform/telnet_reader.h"

#include <cstring>

using namespace telnet;

bool TelnetOutput::add(const std::uint8_t* bytes, std::size_t n) {
    if (n > room()) return false;
    std::memcpy(bytes_ + size_, bytes, n);
    size_ += n;
    return true;
}

void TelnetOutput::drop_front(std::size_t n) {
    if (n >= size_) {
        size_ = 0;
        return;
    }
    std::memmove(bytes_, bytes_ + n, size_ - n);
    size_ -= n;
}

void TelnetReader::send3(TelnetOutput& out, std::uint8_t verb, std::uint8_t opt) {
    const std::uint8_t b[] = {iac, verb, opt};
    // A server that floods us with requests loses answers, never the line's bytes.
    out.add(b, sizeof b);
}

void TelnetReader::start(TelnetOutput& out) {
    *this = TelnetReader{};
    ours_[com_port] = ours_[binary] = true;
    theirs_[binary] = true;
    send3(out, will, com_port);
    send3(out, will, binary);
    send3(out, do_, binary);
}

std::size_t TelnetReader::escape(const std::uint8_t* in, std::size_t n, TelnetOutput& out) {
    std::size_t taken = 0;
    while (taken < n) {
        const std::uint8_t pair[] = {in[taken], iac};
        if (!out.add(pair, in[taken] == iac ? 2 : 1)) break;
        ++taken;
    }
    return taken;
}

// Sent at once, right behind our offer of the option, not when the server answers it: a server
// sets its port when the commands come, and a port set in the middle of the line's bytes (a
// server flushes the port's queue as it sets it) would lose those queued before.
void TelnetReader::set_format(const FarFormat& format, TelnetOutput& out) {
    format_ = format;
    send_format(out);
}

void TelnetReader::send_format(TelnetOutput& out) {
    auto command = [&out](std::uint8_t cmd, const std::uint8_t* value, std::size_t n) {
        std::uint8_t b[4 + 2 * 4 + 2];
        std::size_t k = 0;
        b[k++] = iac;
        b[k++] = sb;
        b[k++] = com_port;
        b[k++] = cmd;
        for (std::size_t i = 0; i < n; ++i) {
            b[k++] = value[i];
            if (value[i] == iac) b[k++] = iac;
        }
        b[k++] = iac;
        b[k++] = se;
        out.add(b, k);
    };
    const std::uint8_t baud[] = {static_cast<std::uint8_t>(format_.baud >> 24),
                                 static_cast<std::uint8_t>(format_.baud >> 16),
                                 static_cast<std::uint8_t>(format_.baud >> 8), static_cast<std::uint8_t>(format_.baud)};
    command(set_baudrate, baud, 4);
    command(set_datasize, &format_.data_bits, 1);
    command(set_parity, &format_.parity, 1);
    command(set_stopsize, &format_.stop_bits, 1);
    // Flow control is ours, in the line's bytes: the far port must not act on XON/XOFF itself.
    const std::uint8_t none = 1;
    command(set_control, &none, 1);
}

void TelnetReader::option(std::uint8_t verb, std::uint8_t opt, TelnetOutput& out) {
    const bool wanted_ours = opt == com_port || opt == binary;
    const bool wanted_theirs = opt == binary || opt == suppress_go_ahead;
    switch (verb) {
    case do_:
        if (ours_[opt]) break;
        if (wanted_ours) {
            ours_[opt] = true;
            send3(out, will, opt);
        } else {
            send3(out, wont, opt);
        }
        break;
    case dont_:
        if (!ours_[opt]) break;
        ours_[opt] = false;
        send3(out, wont, opt);
        break;
    case will:
        if (theirs_[opt]) break;
        if (wanted_theirs) {
            theirs_[opt] = true;
            send3(out, do_, opt);
        } else {
            send3(out, dont_, opt);
        }
        break;
    case wont:
        if (!theirs_[opt]) break;
        theirs_[opt] = false;
        send3(out, dont_, opt);
        break;
    }
    // DO COM-PORT-OPTION, whether it answers our WILL or comes first, is the server taking it.
    if (opt == com_port && verb == do_) {
        com_port_taken_ = true;
    } else if (opt == com_port && verb == dont_) {
        com_port_taken_ = false;
    }
}

void TelnetReader::subnegotiation_done() {
    // The server's answer to SET-BAUDRATE: the speed its port now runs at.
    if (!sub_overlong_ && sub_size_ == 6 && sub_[0] == com_port && sub_[1] == 100 + set_baudrate)
        far_baud_ = static_cast<std::uint32_t>(sub_[2]) << 24 | static_cast<std::uint32_t>(sub_[3]) << 16 |
                    static_cast<std::uint32_t>(sub_[4]) << 8 | sub_[5];
    sub_size_ = 0;
    sub_overlong_ = false;
}

std::size_t TelnetReader::feed(const std::uint8_t* in, std::size_t n, std::uint8_t* data, TelnetOutput& out) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = in[i];
        switch (state_) {
        case State::data:
            if (b == iac) state_ = State::command;
            else data[kept++] = b;
            break;
        case State::command:
            if (b == iac) {
                data[kept++] = iac;
                state_ = State::data;
            } else if (b == will || b == wont || b == do_ || b == dont_) {
                verb_ = b;
                state_ = State::option;
            } else if (b == sb) {
                sub_size_ = 0;
                sub_overlong_ = false;
                state_ = State::sub;
            } else {
                state_ = State::data;  // NOP, go-ahead, break and the rest carry nothing for us
            }
            break;
        case State::option:
            option(verb_, b, out);
            state_ = State::data;
            break;
        case State::sub:
            if (b == iac) {
                state_ = State::sub_command;
            } else if (sub_size_ < sizeof sub_) {
                sub_[sub_size_++] = b;
            } else {
                failed_ = true;
            }
            break;
        case State::sub_command:
            if (b == iac) {
                if (sub_size_ < sizeof sub_) sub_[sub_size_++] = iac;
                else failed_ = true;
                state_ = State::sub;
            } else if (b == se) {
                subnegotiation_done();
                state_ = State::data;
            } else {
                // IAC and a command inside a subnegotiation: the subnegotiation was cut short.
                subnegotiation_done();
                state_ = State::command;
                --i;
            }
            break;
        }
    }
    return kept;
}
