// The telnet reader of a network door line: the line's bytes out of what the server sends, the
// answers it gives, and the COM-port commands that set the far port.
#include <gtest/gtest.h>

#include <string>

#include "platform/network_line.h"
#include "platform/telnet_reader.h"

namespace {

using namespace telnet;

// These tests feed a TelnetReader the bytes a server might send and compare the two streams that
// come out: line bytes in the caller's buffer, and answers or commands gathered in a TelnetOutput.
// The small helpers turn number lists and output buffers into strings, so that zero and 0xFF bytes
// compare exactly. A reader is started first, which puts its offers in the output, and it keeps
// its state from one feed to the next. The last test covers the parsing of network line names,
// which needs no reader.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// The size is passed along because the commands contain zero bytes, at which a plain C string
// would end.
std::string sent(const TelnetOutput& out) {
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

struct Fed {
    std::string data;
    std::string answers;
};

// Feeds `wire` in pieces of `piece` bytes, as the socket may cut it anywhere.
Fed feed(TelnetReader& reader, const std::string& wire, std::size_t piece) {
    Fed fed;
    TelnetOutput out;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
        const std::string part = wire.substr(at, piece);
        // The buffer is as long as the piece: decoding drops commands and halves doubled 0xFF
        // bytes, so it does not yield more than went in.
        std::string data(part.size(), '\0');
        const std::size_t n = reader.feed(reinterpret_cast<const std::uint8_t*>(part.data()), part.size(),
                                          reinterpret_cast<std::uint8_t*>(data.data()), out);
        fed.data += data.substr(0, n);
    }
    // The output is gathered over all pieces, so an answer counts the same whichever piece
    // completed its request.
    fed.answers = sent(out);
    return fed;
}

TEST(TelnetReader, SplitsTheLinesBytesFromTheServersWhereverTheSocketCutsThem) {
    struct Case {
        const char* what;
        std::string wire;
        std::string data;
        std::string answers;
    };
    // In the doubled 0xFF case the first two iac after the zeros are one data byte and the third
    // begins the iac se that ends the subnegotiation; pairing them wrongly would lose the z. Where
    // a command cuts a subnegotiation short, the command is still answered and the line goes on
    // behind it.
    const Case cases[] = {
        {"plain bytes", "ab\x11\x13", "ab\x11\x13", ""},
        {"a doubled 0xFF is one line byte", bytes({'a', iac, iac, 'b'}), bytes({'a', 0xFF, 'b'}), ""},
        {"NOP and go-ahead carry nothing", bytes({'a', iac, 241, iac, 249, 'b'}), "ab", ""},
        {"an unknown option asked of us is refused", bytes({iac, do_, 24, 'x'}), "x", bytes({iac, wont, 24})},
        {"an unknown option offered is declined", bytes({iac, will, 1}), "", bytes({iac, dont_, 1})},
        {"suppress-go-ahead offered is taken", bytes({iac, will, suppress_go_ahead}), "",
         bytes({iac, do_, suppress_go_ahead})},
        {"what we have already is not answered again", bytes({iac, do_, binary, iac, will, binary}), "", ""},
        {"a subnegotiation is no line byte", bytes({'a', iac, sb, com_port, 107, 0x30, iac, se, 'b'}), "ab", ""},
        {"0xFF doubled inside a subnegotiation", bytes({iac, sb, com_port, 101, 0, 0, iac, iac, iac, se, 'z'}), "z", ""},
        {"a subnegotiation cut short by a command", bytes({iac, sb, 5, 1, iac, do_, 24, 'q'}), "q",
         bytes({iac, wont, 24})},
    };
    for (const Case& c : cases) {
        // Pieces of one byte cut between any two bytes, even between iac and its command; 64 is
        // longer than each of these wires and delivers it whole.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            TelnetReader reader;
            // The offers made at the start go into an output of their own, so the answers compared
            // below hold just what the wire caused.
            TelnetOutput start;
            reader.start(start);
            const Fed fed = feed(reader, c.wire, piece);
            EXPECT_EQ(fed.data, c.data);
            EXPECT_EQ(fed.answers, c.answers);
            EXPECT_FALSE(reader.failed());
        }
    }
}

TEST(TelnetReader, RequestsRepeatedEndlesslyAreAnsweredOnlyWhileThereIsRoom) {
    TelnetReader reader;
    TelnetOutput out;
    reader.start(out);
    std::string flood;
    // This makes 15000 bytes of requests, and nobody empties the output meanwhile. Answers that
    // find no room must neither stop the reader nor cost the line bytes behind them.
    for (int i = 0; i < 5000; ++i) flood += bytes({iac, do_, 24});
    flood += "ok";
    const Fed fed = feed(reader, flood, 512);
    EXPECT_EQ(fed.data, "ok");
}

// The commands follow the offer at once, before any line byte; the server's agreeing later sends
// nothing again (a port set again would lose what its queue holds by then).
TEST(TelnetReader, TheFarPortIsSetRightBehindTheOfferAndNotAgain) {
    TelnetReader reader;
    TelnetOutput out;
    reader.start(out);
    EXPECT_EQ(sent(out), bytes({iac, will, com_port, iac, will, binary, iac, do_, binary}));
    out.clear();
    // The speed goes out as four bytes, highest first: 2400 is 0x0960, hence 0, 0, 0x09, 0x60.
    // Data size, parity and stop size follow as one byte each.
    reader.set_format(FarFormat{2400, 7, 3, 2}, out);
    EXPECT_EQ(sent(out), bytes({iac, sb, com_port, set_baudrate, 0, 0, 0x09, 0x60, iac, se,  //
                                iac, sb, com_port, set_datasize, 7, iac, se,                  //
                                iac, sb, com_port, set_parity, 3, iac, se,                    //
                                iac, sb, com_port, set_stopsize, 2, iac, se,                  //
                                iac, sb, com_port, set_control, 1, iac, se}));
    out.clear();
    const std::string agreed = bytes({iac, do_, com_port});
    std::uint8_t data[8];
    // The agreement is only noted, as com_port_taken shows; the output was emptied just before, so
    // a command sent again would be seen below.
    reader.feed(reinterpret_cast<const std::uint8_t*>(agreed.data()), agreed.size(), data, out);
    EXPECT_TRUE(reader.com_port_taken());
    EXPECT_EQ(sent(out), "");

    // A speed with a 0xFF byte in it is doubled inside the command; the server's answer is read.
    out.clear();
    reader.set_format(FarFormat{0x0001C2FF, 8, 1, 1}, out);
    // The last speed byte 0xFF appears as iac iac, and the next iac se closes the command. Only
    // the beginning is compared because the commands for the other settings follow.
    EXPECT_TRUE(sent(out).starts_with(bytes({iac, sb, com_port, set_baudrate, 0, 1, 0xC2, iac, iac, iac, se})));
    // The server may name another speed than the one asked for, and far_baud gives the server's:
    // 0x12C0 is 4800.
    const std::string answer = bytes({iac, sb, com_port, 101, 0, 0, 0x12, 0xC0, iac, se});
    reader.feed(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size(), data, out);
    EXPECT_EQ(reader.far_baud(), 4800u);
}

TEST(TelnetReader, ASubnegotiationWithoutEndBreaksTheConnection) {
    TelnetReader reader;
    TelnetOutput out;
    reader.start(out);
    std::string endless = bytes({iac, sb, com_port});
    // No iac se ever comes, and the text goes past the limit by ten bytes. It arrives in pieces of
    // 100, so the reader has to count across calls.
    endless += std::string(TelnetReader::longest_subnegotiation + 10, 'x');
    feed(reader, endless, 100);
    EXPECT_TRUE(reader.failed());
}

TEST(TelnetReader, LineBytesAreEscapedAsFarAsTheyFitWhole) {
    TelnetOutput out;
    const std::string line = bytes({'a', 0xFF, 'b'});
    // The result counts the line bytes taken, not the bytes written: three go in and four come
    // out.
    EXPECT_EQ(TelnetReader::escape(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), out), 3u);
    EXPECT_EQ(sent(out), bytes({'a', iac, iac, 'b'}));
    // Room for one byte only: a 0xFF is not split from its double.
    TelnetOutput full;
    const std::string filler(TelnetOutput::capacity - 1, 'f');
    ASSERT_TRUE(full.add(reinterpret_cast<const std::uint8_t*>(filler.data()), filler.size()));
    const std::string ff = bytes({0xFF});
    // Nothing is taken and nothing is written, so the caller still has the byte and can offer it
    // again when there is room. Half a pair would make the far end read the next byte as a
    // command.
    EXPECT_EQ(TelnetReader::escape(reinterpret_cast<const std::uint8_t*>(ff.data()), 1, full), 0u);
    EXPECT_EQ(full.size(), TelnetOutput::capacity - 1);
}

TEST(NetworkLineName, OnlyAWholeAddressIsALine) {
    struct Case {
        const char* name;
        bool valid;
        const char* host;
        const char* port;
    };
    // Ports run from 1 to 65535, so 0 and 65536 are refused on either side. An address with colons
    // of its own needs brackets, since otherwise the port could not be told from it; the brackets
    // are not part of the host that comes back.
    const Case cases[] = {
        {"rfc2217://door.local:2000", true, "door.local", "2000"},
        {"socket://10.0.0.7:4001", true, "10.0.0.7", "4001"},
        {"rfc2217://[fe80::1]:2000", true, "fe80::1", "2000"},
        {"rfc2217://host", false, "", ""},
        {"rfc2217://host:", false, "", ""},
        {"rfc2217://:2000", false, "", ""},
        {"rfc2217://host:0", false, "", ""},
        {"rfc2217://host:65536", false, "", ""},
        {"rfc2217://host:20x0", false, "", ""},
        {"rfc2217://fe80::1:2000", false, "", ""},
        {"rfc2217://[fe80::1:2000", false, "", ""},
        {"rfc2217://user@host:2000", false, "", ""},
        {"rfc2217://host:2000/path", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkAddress a;
        ASSERT_EQ(parse_network_line_name(c.name, &a), c.valid);
        // A refused name has no address to compare.
        if (!c.valid) continue;
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        // Both schemes give a host and port, but only rfc2217 asks for telnet on the connection.
        EXPECT_EQ(a.telnet, std::string(c.name).starts_with("rfc2217"));
    }
    EXPECT_FALSE(is_network_line_name("/dev/ttyUSB0"));
    EXPECT_FALSE(is_network_line_name("tcp://host:1"));
}

}  // namespace
