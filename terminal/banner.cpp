// The foreground program's banner.
#include "platform/console.h"
#include "terminal/messages.h"
#include "terminal/monitor.h"
#include "terminal/state.h"

// Clears the console, then prints the program's banner line and the abort hint; returns 0.
std::int16_t initmeny() {
    clrscr();
    con_printf("%s  %s  %s  %s\n", program, version, datum, msg::company);
    con_puts(msg::esc_to_abort);
    return 0;
}
