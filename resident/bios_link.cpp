// The resident program's door link: bytes out and in through the BIOS serial services, polled,
// without queues or flow control.
#include "platform/bioscom.h"
#include "platform/console.h"
#include "resident/resident_terminal.h"
#include "terminal/keypad_table.h"
#include "terminal/lcd.h"
#include "terminal/line_watch.h"
#include "terminal/line_window.h"
#include "terminal/messages.h"
#include "terminal/state.h"

namespace {

constexpr unsigned transmitter_idle = bios_holding_empty | bios_shift_empty;
constexpr unsigned line_errors = bios_overrun_error | bios_parity_error | bios_framing_error;
// Status reads after the first before a byte is given up.
constexpr int send_tries = 1000;

}  // namespace

// Waits for a transmitter that is completely idle, reading its status without pause; the byte
// is lost after 1001 reads. Nothing else happens meanwhile: no key is read, no XOFF is obeyed.
std::int16_t serial_out(std::int16_t varde) {
    const std::uint8_t byte = display_code(varde);
    for (int tries = 0;;) {
        const auto status = static_cast<unsigned>(bioscom(bioscom_status, 0, term.port));
        if ((status & transmitter_idle) == transmitter_idle) {
            bioscom(bioscom_send, static_cast<char>(byte), term.port);
            return 0;
        }
        if (++tries > send_tries) return resident_failure;
    }
}

// The resident callers hand upper-case text already; a byte the keypad table leaves alone
// reaches the display as it came.
std::int16_t print_lcd_char(std::int16_t kolumn, std::int16_t rad, char tecken) {
    send_lcd_address(kolumn, rad);
    return serial_out(tecken);
}

std::uint8_t check_ext_kb() {
    std::uint8_t result = resident_nothing;
    const auto status = static_cast<unsigned>(bioscom(bioscom_status, 0, term.port));
    // Bytes the door sent before the port was opened were not read in time either.
    if ((status & line_errors) || bioscom_dropped(term.port)) {
        // Written where the cursor stands, as the message has always been.
        con_printf("%*s%s\n\n", term.ext_buffpek < line_length ? 36 : 37, "", msg::transfer_error);
    }
    if (status & bios_data_ready) {
        const auto ch = static_cast<std::uint8_t>(bioscom(bioscom_receive, 0, term.port) & 0xFF);
        if (visitor_line_takes(ch)) result = ch;
    }
    return keypad_translate_upper(result);
}

const char* door_line_problem() { return bioscom_problem(term.port); }

std::uint8_t ext_char(std::uint8_t kb_value) {
    LineView line = visitor_line();
    line.lower_echo = true;
    return visitor_char(line, kb_value);
}
