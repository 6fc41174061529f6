// Coverage-guided fuzzing of the setup reader: any file, both variants, never a broken row.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "terminal/setup.h"
#include "tests/fakes/fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so one in-memory file serves all inputs of the process.
    static int fd = ::memfd_create("setup.dat", 0);
    static char path[64];
    // Gives the descriptor a name, since read_setup takes a path.
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // Emptied first, or a shorter input would keep the tail of the one before.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

    FakePlatform platform;
    for (SetupVariant variant : {SetupVariant::foreground, SetupVariant::resident}) {
        SetupValues values;
        std::int16_t result = read_setup(values, variant, path);
        // Checked even when read_setup reports a fault: each row must hold its terminator within
        // its own array.
        for (const auto& row : values.f_str)
            if (!std::memchr(row, '\0', sizeof row)) std::abort();
        if (result == 0) {
            bool resident = variant == SetupVariant::resident;
            // Ports run 0 to 3 for the resident variant and 1 to 4 for the foreground one.
            int port_low = resident ? 0 : 1;
            if (values.port < port_low || values.port > port_low + 3) std::abort();
            // The resident rate may use only the top three bits: 0x60 passes, 0x61 aborts.
            if (resident ? (values.baud & ~0xE0) != 0 : (values.baud < 0 || values.baud > 7)) std::abort();
            if (values.clean_flag_onFxx < 0 || values.clean_flag_onFxx > 1) std::abort();
        }
    }
    return 0;
}
