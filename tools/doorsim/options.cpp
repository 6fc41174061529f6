/*
 * Turns the command line into an Options value that main() acts on. Each option is checked as
 * getopt_long() hands it over, and the rules that concern several arguments are checked once the
 * loop is done. The first mistake ends the parsing with a message on stderr and an empty result,
 * so the caller never gets a half-checked set. Requests for the help text or the version print to
 * stdout and end the process there, before any line has been opened.
 */
#include "tools/doorsim/options.h"

#include <getopt.h>

#include <cstdlib>

namespace door {

// The caller picks the stream: stdout when the text was asked for, stderr after an unknown option.
void usage(std::FILE* to) {
    std::fputs(
        "usage: doorsim [options]\n"
        "  A door unit for the foreground program: opens a pty, prints the path to put in\n"
        "  TAMBURO_COM1, draws the 4x20 display and sends the keypad code of each letter typed.\n"
        "  -d, --device PATH   use a serial device instead of a pty (a real line, a null modem)\n"
        "  -l, --link PATH     also make PATH a symbolic link to the pty (removed at the end)\n"
        "  -b, --baud N        pace both directions like a line of N bit/s (10 bits a byte);\n"
        "                      with --device, set the device to N bit/s instead\n"
        "  -B, --buffer N      receive buffer of N bytes: XOFF at 3/4 full, XON when drained\n"
        "  -t, --trace[=FILE]  print every received command on its own line with the time;\n"
        "                      alone it replaces the picture, with FILE it goes there beside it\n"
        "  -h, --help          this text\n"
        "  -V, --version       the version\n"
        "keys: letters a-z (no w) and \u00e5 \u00e4 \u00f6, space, Backspace (erase, code 13);\n"
        "      Ctrl-R then a number 0-255 and Enter sends that byte; Ctrl-C quits.\n",
        to);
}

std::optional<Options> parse_options(int argc, char** argv) {
    static const option long_options[] = {
        {"device", required_argument, nullptr, 'd'}, {"link", required_argument, nullptr, 'l'},
        {"baud", required_argument, nullptr, 'b'},   {"buffer", required_argument, nullptr, 'B'},
        {"trace", optional_argument, nullptr, 't'},  {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0},
    };
    Options o;
    int c;
    // "t" has no colon, so the short form takes no file: in "-t FILE" the name is left over and
    // refused below. Only --trace=FILE names one.
    while ((c = getopt_long(argc, argv, "d:l:b:B:thV", long_options, nullptr)) != -1) {
        char* end = nullptr;
        switch (c) {
        case 'd': o.device = optarg; break;
        case 'l': o.link = optarg; break;
        case 'b':
            o.baud = static_cast<unsigned>(std::strtoul(optarg, &end, 10));
            // `end` stops at the first character that is not part of the number, so "9600x" is
            // refused for its "x". An empty argument gives 0 and is refused too.
            if (*end || o.baud == 0 || o.baud > 1'000'000) {
                std::fprintf(stderr, "doorsim: --baud wants bits per second, not \"%s\"\n", optarg);
                return std::nullopt;
            }
            break;
        case 'B':
            o.buffer = std::strtoul(optarg, &end, 10);
            // An explicit 0 is refused although it is the default: running without a buffer is
            // asked for by leaving the option out.
            if (*end || o.buffer < 4 || o.buffer > 65536) {
                std::fprintf(stderr, "doorsim: --buffer wants a size from 4 to 65536 bytes\n");
                return std::nullopt;
            }
            break;
        case 't':
            o.trace = true;
            // Null for a bare --trace, which leaves trace_file empty and so sends the trace to
            // stdout.
            if (optarg) o.trace_file = optarg;
            break;
        case 'h': usage(stdout); std::exit(0);
        case 'V': std::printf("doorsim (tamburo) %s\n", TAMBURO_VERSION); std::exit(0);
        default: usage(stderr); return std::nullopt;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "doorsim: unexpected argument \"%s\"\n", argv[optind]);
        return std::nullopt;
    }
    // Tested after the loop, so that the order of the two options makes no difference.
    if (!o.device.empty() && !o.link.empty()) {
        std::fprintf(stderr, "doorsim: --link names a pty; with --device there is none\n");
        return std::nullopt;
    }
    return o;
}

}  // namespace door
