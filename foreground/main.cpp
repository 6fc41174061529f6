// tamburo2: the foreground program on the user's terminal and a POSIX serial port.
#include "asynch.h"
#include "clock.h"
#include "console.h"
#include "huvudfil.h"
#include "posix_asynch.h"
#include "posix_clock.h"
#include "posix_console.h"

int main() {
    // The console first: raw mode and the signal handling that gives the terminal back are in
    // place before anything else can fail.
    PosixConsole console;
    PosixClock clock;
    PosixAsynch serial;
    install_console(&console);
    install_clock(&clock);
    install_asynch(&serial);

    int status = tamburo_run();

    console.finish();
    return status;
}
