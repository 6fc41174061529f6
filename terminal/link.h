// Opening and closing the serial link to the door unit.
#pragma once

#include <cstdint>

// Opens the port of `term` with its speed, 8N1, 512-byte queues and XON/XOFF; always 0.
std::int16_t init_comport();
// Closing sequence, a drain of the output queue bounded by the time its bytes need at the line's
// speed (a further ESC abandons it), close; always 0.
std::int16_t CloseSerialCom();
// "Tamburo väntar.." on monitor row 1 and, when the port is not open, why at the foot.
void show_waiting_text();
