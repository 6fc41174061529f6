// Whether a terminal device is the one the program itself runs on.
#pragma once

// True when fd is the program's own terminal: /dev/tty, or the device of its standard input,
// output or error. Protocol bytes sent there would land on the operator's screen.
bool is_own_terminal(int fd);
