// tambres2's installing and removing runs, and the constant data it hands the toolkit.
#pragma once

#include <cstdint>

#include "pc/records.h"
#include "platform/resident_toolkit.h"

namespace tambres {

inline constexpr char program[] = "TAMBRES2";
inline constexpr char version[] = "Ver. 2.0";
inline constexpr char datum[] = "97-10-07";
// Only its first 16 characters are stored and compared.
inline constexpr char identification[] = "Tangolavakt 96/02/15";

// Alt+1, action 1: open the pop-up terminal.
extern IV_KEY MyKeyTab[1];
// Due at once after installation (the time of day is past tick 1): one event, which does nothing.
extern IV_TIME MyTimeTab;
inline constexpr std::uint16_t stack_size = 8192;
extern char StackBuffer[stack_size];

// The routine every activation of the resident copy runs.
extern IvHandler handler;

}  // namespace tambres

// Does not return when the copy stays resident; else 4 (already installed), 6 (setup.dat
// faulty) or ivinstal's code.
std::int16_t Installera();
// 0 removed, 1 no copy found, 2 disabling failed, 3 releasing its memory failed.
std::int16_t AvInstallera();
// The command line: which run, and its exit status.
int tambres_main(int AntArg, char** ArgStr);
