// Every seam's install point, and the free operations the logic calls, forwarded to whichever
// implementation is installed.
#include "platform/asynch.h"
#include "platform/bioscom.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/resident_keyboard.h"
#include "platform/resident_toolkit.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// None of these pointers owns its object. They start null, whoever installs an object must keep it
// alive while calls can reach it, and nothing here guards against several threads, so install
// before other threads call in.
Console* the_console = nullptr;
Clock* the_clock = nullptr;
Asynch* the_asynch = nullptr;
Bioscom* the_bioscom = nullptr;
ResidentKeyboard* the_keyboard = nullptr;
ResidentServices* the_services = nullptr;
}  // namespace

void install_console(Console* console) { the_console = console; }
// Needs install_console first. The assert stops a debug build that forgot it; with NDEBUG defined
// the null pointer would be dereferenced. The other accessors below follow the same rule.
Console& current_console() { assert(the_console); return *the_console; }
void install_clock(Clock* clock) { the_clock = clock; }
Clock& current_clock() { assert(the_clock); return *the_clock; }
void install_asynch(Asynch* asynch) { the_asynch = asynch; }
Asynch& current_asynch() { assert(the_asynch); return *the_asynch; }
void install_bioscom(Bioscom* bioscom) { the_bioscom = bioscom; }
Bioscom& current_bioscom() { assert(the_bioscom); return *the_bioscom; }
void install_resident_keyboard(ResidentKeyboard* keyboard) { the_keyboard = keyboard; }
ResidentKeyboard& current_resident_keyboard() { assert(the_keyboard); return *the_keyboard; }
void install_resident_services(ResidentServices* services) { the_services = services; }
ResidentServices& current_resident_services() {
    assert(the_services);
    return *the_services;
}

// The forwarders look the implementation up anew at each call, so installing another one takes
// effect from the next call on.
void gotoxy(int x, int y) { current_console().gotoxy(x, y); }
int wherex() { return current_console().wherex(); }
int wherey() { return current_console().wherey(); }
void clrscr() { current_console().clrscr(); }
bool kbhit() { return current_console().kbhit(); }
int getch() { return current_console().getch(); }
bool end_requested() { return current_console().end_requested(); }
bool keyboard_failed() { return current_console().keyboard_failed(); }
bool gettext(int l, int t, int r, int b, void* dest) { return current_console().gettext(l, t, r, b, dest); }
bool puttext(int l, int t, int r, int b, const void* src) { return current_console().puttext(l, t, r, b, src); }
int run_command(const char* command) { return current_console().run_command(command); }
void con_title(const char* text) { current_console().set_title(text); }
int visible_rows() { return current_console().visible_rows(); }

void con_printf(const char* format, ...) {
    // Formatted text is short (messages, the banner); a fixed buffer keeps it allocation-free.
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // A negative result is an encoding error, and nothing is printed then.
    if (n < 0) return;
    // vsnprintf returns the length the whole text would have had. A text of 600 characters gives n
    // = 600 but stores 511 and a terminator, so 511 is passed on and the rest is cut.
    std::size_t length = static_cast<std::size_t>(n) < sizeof buffer ? n : sizeof buffer - 1;
    current_console().print(buffer, length);
}
// Takes no format, so a percent sign is not interpreted here, and the 512-byte limit of con_printf
// does not apply. text must not be null.
void con_puts(const char* text) { current_console().print(text, std::strlen(text)); }
void con_putglyph(std::uint8_t ch) { current_console().put_glyph(ch); }
// The length comes from strlen, so glyph 0 cannot be part of text; it has to go through
// con_putglyph.
void con_putglyphs(const char* text) { current_console().put_glyphs(text, std::strlen(text)); }

std::time_t calendar_time() { return current_clock().now(); }
void delay(unsigned milliseconds) { current_clock().delay(milliseconds); }
void wake_by(std::time_t second) { current_clock().wake_by(second); }

int init_a1(int port, int speed, int parity, int stop, int data, int* ls, int* ms) {
    return current_asynch().init_a1(port, speed, parity, stop, data, ls, ms);
}
int open_a2(int port, int iq, int oq, int irq, int addr) { return current_asynch().open_a2(port, iq, oq, irq, addr); }
int setop_a1(int port, int option, int value) { return current_asynch().setop_a1(port, option, value); }
int wrtch_a1(int port, std::uint8_t ch) { return current_asynch().wrtch_a1(port, ch); }
int oqsiz_a1(int port, int* waiting) { return current_asynch().oqsiz_a1(port, waiting); }
int oflsh_a1(int port) { return current_asynch().oflsh_a1(port); }
int close_a2(int port) { return current_asynch().close_a2(port); }
int qsize_a1(int port, int* waiting, unsigned* status) { return current_asynch().qsize_a1(port, waiting, status); }
int rdch_a1(int port, std::uint8_t* ch, int* waiting, unsigned* status) {
    return current_asynch().rdch_a1(port, ch, waiting, status);
}
const char* asynch_problem(int port) { return current_asynch().problem(port); }
const char* asynch_device(int port) { return current_asynch().device(port); }

int bioscom(int service, char byte, int port) {
    // Without the uint8_t cast a signed char holding 0x84 would widen to -124 instead of 132. The
    // mask keeps the low 16 bits, so a result with its top bit set comes back as 32768 or more,
    // never negative.
    return static_cast<int>(current_bioscom().service(service, static_cast<std::uint8_t>(byte), port) & 0xFFFF);
}

const char* bioscom_problem(int port) { return current_bioscom().problem(port); }
const char* bioscom_device(int port) { return current_bioscom().device(port); }
bool bioscom_dropped(int port) { return current_bioscom().take_dropped(port); }

int kbready(char* ch, char* scan) {
    Key key;
    // With no key to peek at, *ch and *scan stay untouched, so a caller may read them only after a
    // result of 1.
    if (!current_resident_keyboard().peek(key)) return 0;
    if (ch) *ch = static_cast<char>(key.ch);
    if (scan) *scan = static_cast<char>(key.scan);
    return 1;
}

int kbfailed() { return current_resident_keyboard().failed() ? 1 : 0; }

int kbgetkey(char* scan) {
    Key key = current_resident_keyboard().take();
    if (scan) *scan = static_cast<char>(key.scan);
    return key.ch;
}
