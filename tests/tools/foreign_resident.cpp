// A resident program of another kind, for the tests: it hooks the vectors a mask selects, under an
// identification of its own, and stays resident in the session it is started in.
//
//   foreign_resident MASK IDENTIFICATION
//
// Writes "foreign installed" and stays; else "foreign not installed: CODE" with status 1.
#include <cstdio>
#include <cstdlib>

#include "platform/resident_toolkit.h"
#include "session/resident_services.h"

namespace {
void handler(IV_EVENT*) {}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: foreign_resident MASK IDENTIFICATION\n");
        return 2;
    }
    PosixResidentServices services;  // no host of its own: it needs a session to install into
    install_resident_services(&services);
    static char stack[4096];
    b_ivmask = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 0));
    std::int16_t result = ivinstal(handler, argv[2], stack, sizeof stack, nullptr, 0, nullptr, 0, 0);
    if (result != 0) {
        std::printf("foreign not installed: %d\n", result);
        return 1;
    }
    std::printf("foreign installed\n");
    keep(0, mmsize());
}
