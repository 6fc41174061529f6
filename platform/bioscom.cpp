// The BIOS serial services forwarded to whichever implementation is installed.
#include "platform/bioscom.h"

#include <cassert>

namespace {
// Passes the serial calls to one installed implementation, which install_bioscom must set before
// any other function here is used.
Bioscom* the_bioscom = nullptr;
}  // namespace

void install_bioscom(Bioscom* bioscom) { the_bioscom = bioscom; }
Bioscom& current_bioscom() { assert(the_bioscom); return *the_bioscom; }

int bioscom(int service, char byte, int port) {
    // The cast keeps a byte such as 0xE4 from being sign-extended; the mask keeps the result
    // within 0 to 65535.
    return static_cast<int>(current_bioscom().service(service, static_cast<std::uint8_t>(byte), port) & 0xFFFF);
}

const char* bioscom_problem(int port) { return current_bioscom().problem(port); }
const char* bioscom_device(int port) { return current_bioscom().device(port); }
