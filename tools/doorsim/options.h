// doorsim's command line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace door {

struct Options {
    std::string device;      // a serial device instead of a pty
    std::string link;        // a symlink to the pty slave, for scripts
    unsigned baud = 0;       // pace both directions; 0 = as fast as the pty goes
    std::size_t buffer = 0;  // receive buffer with XOFF/XON; 0 = none
    bool trace = false;
    std::string trace_file;  // trace beside the picture
};

void usage(std::FILE* to);
// The options, or nothing after a message on stderr; --help and --version exit here.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace door
