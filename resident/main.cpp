// tambres2: the resident program, on the user's terminal and its session host.
#include <cstdlib>

#include "console.h"
#include "posix_clock.h"
#include "posix_resident_services.h"
#include "stream_console.h"
#include "tambres.h"
#ifndef TAMBRES2_NO_SESSION_HOST
#include "session_host.h"
#endif

int main(int argc, char** argv) {
    StreamConsole console(1);
    PosixClock clock;
    SessionHostHooks hooks;
#ifndef TAMBRES2_NO_SESSION_HOST
    hooks.start_session_host = start_session_host;
    hooks.become_session_guardian = become_session_guardian;
    hooks.stop_session_host = stop_session_host;
#endif
    PosixResidentServices services(hooks);
    install_console(&console);
    install_clock(&clock);
    install_resident_services(&services);
    std::exit(tambres_main(argc, argv));
}
