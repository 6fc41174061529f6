// Opening and closing the serial link to the door unit.
#include "terminal/link.h"

#include <cstdio>

#include "platform/asynch.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "terminal/lcd.h"
#include "terminal/line_watch.h"
#include "terminal/messages.h"
#include "terminal/monitor.h"
#include "terminal/state.h"

namespace {

constexpr int line_speeds[] = {110, 150, 300, 600, 1200, 2400, 4800, 9600};

int line_speed() { return term.baud >= 0 && term.baud <= 7 ? line_speeds[term.baud] : line_speeds[7]; }

// The device and speed in the terminal's title, beside the conversation rather than over it.
void show_line_title() {
    char title[160];
    std::snprintf(title, sizeof title, "tamburo2: COM%d %s, %d bit/s", term.port, asynch_device(term.port),
                  line_speed());
    con_title(title);
}

}  // namespace

std::int16_t init_comport() {
    int lstatus = 0;
    int mstatus = 0;
    init_a1(term.port, term.baud, term.paritet, term.stopbit, term.databit, &lstatus, &mstatus);
    open_a2(term.port, 512, 512, 0, 0);
    setop_a1(term.port, asynch_option_xonxoff, 1);
    show_line_title();
    return 0;
}

namespace {
constexpr int bits_per_byte = 10;  // start bit, eight data bits, stop bit
// Bytes that have left the queue may still be ahead of the closing sequence: in the driver, and
// in the door unit's own buffer, which it works through before it lets the line go (XON). Their
// time on the line is allowed for as well, and a margin for the wake-ups.
constexpr int door_side_bytes = 96;
constexpr unsigned drain_margin_ms = 250;
// However slow the line, the program ends within this.
constexpr unsigned drain_limit_ms = 5000;
constexpr unsigned drain_poll_ms = 5;

// How long `bytes`, and those on the door's side, take on the line at the setup file's speed,
// with the margin; at most the limit.
unsigned drain_time_ms(int bytes) {
    long long need =
        static_cast<long long>(bytes + door_side_bytes) * bits_per_byte * 1000 / line_speed() + drain_margin_ms;
    return static_cast<unsigned>(need < drain_limit_ms ? need : drain_limit_ms);
}

}  // namespace

// The closing sequence and the drain together get as long as what is queued, the sequence
// included, takes at the line's speed (plus the margin); a further ESC, or another request to
// end, abandons the rest at once. What is still queued then is discarded with the close.
std::int16_t CloseSerialCom() {
    int poqsize = 0;
    oqsiz_a1(term.port, &poqsize);
    unsigned left = drain_time_ms(poqsize + static_cast<int>(sizeof closing_sequence));
    for (std::uint8_t b : closing_sequence) serial_out_within(b, left);
    for (;;) {
        oqsiz_a1(term.port, &poqsize);
        bool avbryt = end_requested();
        if (poqsize == 0 || avbryt || left == 0) break;
        unsigned pause = left < drain_poll_ms ? left : drain_poll_ms;
        delay(pause);
        left -= pause;
    }
    oflsh_a1(term.port);
    close_a2(term.port);
    return 0;
}

const char* door_line_problem() { return asynch_problem(term.port); }

void show_waiting_text() {
    print_monitor_string(1, 1, msg::waiting);
    show_line_notice();
}
