// The reader of setup.dat, in the foreground program's and the resident program's variants.
#pragma once

#include <cstdint>

#include "terminal/state.h"

enum class SetupVariant { foreground, resident };

// Fault codes returned by the readers.
inline constexpr std::int16_t setup_fault_foreground = 6;
inline constexpr std::int16_t setup_fault_resident = 254;

// Reads `path` into `values`; reports every fault through error_message. Returns 0, or the
// variant's fault code. Without a path: setup.dat in the current directory, or SETUP.DAT when
// there is no setup.dat. A file saved as UTF-8 is read as its code-page-437 equivalent.
std::int16_t read_setup(SetupValues& values, SetupVariant variant, const char* path = nullptr);

// The foreground program's reader: the setup file of the current directory into `term`.
std::int16_t read_setup();
