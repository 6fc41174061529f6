// The foreground program's banner.
#include "console.h"
#include "messages.h"
#include "monitor.h"
#include "state.h"

std::int16_t initmeny() {
    clrscr();
    con_printf("%s  %s  %s  %s\n", program, version, datum, msg::company);
    con_puts(msg::esc_to_abort);
    return 0;
}
