// tambres2: the resident program, on the user's terminal and its session host.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/session_host.h"
#include "platform/console.h"
#include "platform/posix_clock.h"
#include "platform/serial_line.h"
#include "platform/stream_console.h"
#include "resident/tambres.h"
#include "session/resident_services.h"

namespace {

// Ends in "Here and now:" because answered_alone prints the port mapping of the running system
// right after it. The text goes to stdout directly, not through StreamConsole, so its one
// non-ASCII letter is written as UTF-8 bytes here, not as code page 437.
constexpr char usage_head[] =
    "Usage: tambres2            install the resident copy\n"
    "       tambres2 -r         remove it\n"
    "       tambres2 --help | --version\n"
    "\n"
    "The door-unit terminal kept resident in your terminal session: Alt+1 opens it\n"
    "over whatever program runs there, ESC closes it and gives the screen back.\n"
    "Run outside a session, tambres2 starts one on its terminal, with your $SHELL.\n"
    "\n"
    "Command line:\n"
    "  no argument        install: read setup.dat, stay resident\n"
    "  one argument that begins with \"-\" or \"R\" (-r, -R, -x, R ...)\n"
    "                     remove the resident copy of this session\n"
    "  one other argument nothing; status 0\n"
    "  two or more        \"Programmet anropas p\xc3\xa5 formen  TANGOLA [-r] !!\"; status 0\n"
    "  --help, --version  this text, or the version\n"
    "\n"
    "Setup file: setup.dat in the current directory (else SETUP.DAT), read once by\n"
    "the installing run, in code page 437 or UTF-8; see setup.dat(5).\n"
    "Door line: port n (1 to 4) of the setup file is the device in $TAMBURO_COMn,\n"
    "else /dev/ttyS<n-1>. Here and now:\n";

constexpr char usage_tail[] =
    "\n"
    "Alt+1: the pop-up terminal, with F1 to F10 as in tamburo2(1); ESC closes it.\n"
    "While it is open, the terminal's title names the device and speed in use.\n"
    "\n"
    "Exit status: 0 installed (the copy stays), removed, or nothing to do;\n"
    "1 no resident copy to remove; 2 the copy could not be disabled; 3 its memory\n"
    "could not be released; 4 a copy was already installed; 6 setup.dat missing or\n"
    "faulty; 8 the copy or its session could not be started.\n";

// --help and --version, exactly and alone; every other command line is the resident program's.
bool answered_alone(int argc, char** argv) {
    // With a second argument, as in "--help -r", nothing is answered here and the whole command
    // line goes to tambres_main.
    if (argc != 2) return false;
    // Compared in full and ahead of tambres_main, since by the usage text an argument that begins
    // with "-" means removal.
    if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage_head, stdout);
        std::fputs(port_mapping_text().c_str(), stdout);
        std::fputs(usage_tail, stdout);
        return true;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("tambres2 (%s) %s %s\n", tambres::program, tambres::version, tambres::datum);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The flush brings out a failed write, such as a full disk, while the status can still tell of
    // it: 1 here means the text did not get out, not that a resident copy was missing. Nothing has
    // been installed at this point.
    if (answered_alone(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
    StreamConsole console(1);
    PosixClock clock;
    // The three host functions are filled in before the services object is built from the hooks.
    SessionHostHooks hooks;
    hooks.start_session_host = start_session_host;
    hooks.become_session_guardian = become_session_guardian;
    hooks.stop_session_host = stop_session_host;
    PosixResidentServices services(hooks);
    // Console, clock and services are handed over by address and must all be in place before
    // tambres_main runs.
    install_console(&console);
    install_clock(&clock);
    install_resident_services(&services);
    // std::exit does not unwind main, so the objects above are not destroyed and their installed
    // addresses stay valid while exit handlers run. What tambres_main returns becomes the exit
    // status.
    std::exit(tambres_main(argc, argv));
}
