// Opening and closing the serial link to the door unit.
#include "link.h"

#include "asynch.h"
#include "console.h"
#include "lcd.h"
#include "messages.h"
#include "monitor.h"
#include "state.h"

std::int16_t init_comport() {
    int lstatus = 0;
    int mstatus = 0;
    init_a1(term.port, term.baud, term.paritet, term.stopbit, term.databit, &lstatus, &mstatus);
    open_a2(term.port, 512, 512, 0, 0);
    setop_a1(term.port, asynch_option_xonxoff, 1);
    return 0;
}

std::int16_t CloseSerialCom() {
    send_closing_sequence();
    int snurra = 0;
    bool avbryt = false;
    for (;;) {
        int poqsize = 0;
        oqsiz_a1(term.port, &poqsize);
        if (kbhit()) {
            int key = getch();
            if (key == 0)
                getch();  // the rest of an extended key goes with it
            else if (key == key_esc)
                avbryt = true;
        }
        if (poqsize == 0 || avbryt) break;
        if (snurra >= 6000) break;
        ++snurra;
    }
    oflsh_a1(term.port);
    close_a2(term.port);
    return 0;
}

void show_waiting_text() {
    print_monitor_string(1, 1, msg::waiting);
    const char* problem = asynch_problem(term.port);
    if (problem && *problem) print_monitor_string(1, 3, problem);
}
