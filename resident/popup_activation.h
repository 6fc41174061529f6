// The pop-up terminal as the resident copy runs it: on the terminal the host lends for the call.
#pragma once

#include "pc/records.h"

// Installs, for one activation, the activation's console and keyboard, the clock and the BIOS
// link (its door line held for this call only), runs Tamburo, and puts the copy's own console
// back.
void popup_activation(IV_EVENT* event);
