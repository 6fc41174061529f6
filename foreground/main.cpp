// tamburo2: the foreground program on the user's terminal and a POSIX serial port.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foreground/huvudfil.h"
#include "platform/asynch.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_recorder.h"
#include "platform/posix_asynch.h"
#include "platform/posix_clock.h"
#include "platform/posix_console.h"
#include "platform/serial_line.h"
#include "terminal/state.h"

namespace {

constexpr char usage_head[] =
    "Usage: tamburo2 [--log FILE] [--help | --version]\n"
    "\n"
    "A typed conversation with a door unit: a 4x20 display and a keypad on a serial\n"
    "line. What you type shows on the door display, what the visitor types here.\n"
    "\n"
    "Setup file: setup.dat in the current directory (else SETUP.DAT), read at start\n"
    "and after the F10 command, in code page 437 or UTF-8; see setup.dat(5).\n"
    "\"Hittar ej filen SETUP.DAT !!!\" means it is not there or cannot be read.\n"
    "Door line: port n (1 to 4) of the setup file is the device in $TAMBURO_COMn,\n"
    "else /dev/ttyS<n-1>; it may also be rfc2217://HOST:PORT or socket://HOST:PORT,\n"
    "a door line on the network. Here and now:\n";

constexpr char usage_tail[] =
    "The terminal's title names the device and speed in use.\n"
    "\n"
    "Keys: letters, digits, Enter and Backspace make the reply, on both screens;\n"
    "      F1         call signal, then the text of F1\n"
    "      F2 to F8   the prepared texts of the setup file\n"
    "      F9         clear both screens\n"
    "      F10        run the setup file's command, then read the file again\n"
    "      ESC        end; Ctrl+C, SIGTERM and SIGHUP end the same way. The closing\n"
    "                 message \"ERROR !\" over \"Programmet avbrutet med ESC\" is the\n"
    "                 normal end, not a fault.\n"
    "      Ctrl+Z     stop as a job; fg brings it back\n"
    "\n"
    "Exit status: 0 after ESC or an end signal, 1 when the setup file is faulty,\n"
    "2 when the keyboard or the door's keypad failed (\"Fel p\xc3\xa5 internt\n"
    "tangentbord\", \"Fel p\xc3\xa5 externt tangentbord\"), when standard input is no\n"
    "terminal, or when the command line is wrong.\n"
    "\n"
    "Options:\n"
    "  -l, --log FILE append a record of the conversations to FILE (else to the\n"
    "                 file in $TAMBURO_LOG, if any)\n"
    "  -h, --help     this text\n"
    "  -V, --version  the program's version\n";

// The usage, with what each port names now.
std::string usage_text() { return usage_head + port_mapping_text() + usage_tail; }

// Exit status for a command line that is not understood.
constexpr int exit_usage = 2;

// The command line, before anything is opened: 0 to run, else the exit status.
int parse_arguments(int argc, char** argv, bool& done, const char*& log_path) {
    static const option options[] = {
        {"log", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    done = false;
    for (int c; (c = getopt_long(argc, argv, "+l:hV", options, nullptr)) != -1;) {
        if (c == 'l') {
            log_path = optarg;
            continue;
        }
        done = true;
        switch (c) {
        case 'h':
            std::fputs(usage_text().c_str(), stdout);
            return 0;
        case 'V':
            std::printf("tamburo2 (%s) %s %s\n", program, version, datum);
            return 0;
        default:
            if (optopt == 'l')
                std::fprintf(stderr, "tamburo2: --log needs a file\n\n%s", usage_text().c_str());
            else
                std::fprintf(stderr, "tamburo2: unknown option '%s'\n\n%s", argv[optind - 1],
                             usage_text().c_str());
            return exit_usage;
        }
    }
    if (optind < argc) {
        done = true;
        std::fprintf(stderr, "tamburo2: takes no arguments ('%s')\n\n%s", argv[optind],
                         usage_text().c_str());
        return exit_usage;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool done = false;
    const char* log_path = nullptr;
    int parsed = parse_arguments(argc, argv, done, log_path);
    if (done) return parsed;

    // The operator's keyboard is the terminal on standard input; without one there is no way to
    // answer the door or to end, so nothing is opened or sent.
    if (!::isatty(STDIN_FILENO)) {
        std::fputs("tamburo2: standard input \xc3\xa4r ingen terminal; programmet beh\xc3\xb6ver tangentbordet\n",
                   stderr);
        return exit_source_failure;
    }
    // The console first: raw mode and the signal handling that gives the terminal back are in
    // place before anything else can fail.
    PosixConsole console;
    PosixClock clock;
    PosixAsynch serial;
    install_console(&console);
    install_clock(&clock);
    install_asynch(&serial);
    install_file_recorder(log_path);

    int status = tamburo_run();

    console.finish();
    // Ended by a signal such as SIGQUIT or SIGUSR1: it now acts as it would have.
    repeat_ending_signal();
    return status;
}
