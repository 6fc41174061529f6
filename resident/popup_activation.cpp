// The pop-up terminal as the resident copy runs it: on the terminal the host lends for the call.
#include "resident/popup_activation.h"

#include "platform/bioscom.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_recorder.h"
#include "platform/posix_bioscom.h"
#include "platform/posix_clock.h"
#include "platform/resident_keyboard.h"
#include "resident/popup.h"
#include "session/activation.h"
#include "session/activation_console.h"

void popup_activation(IV_EVENT* event) {
    // The door line is held only while the pop-up is open: between pop-ups other programs may
    // use the door, and what the door sends then reaches nobody. Each activation opens it anew.
    PosixBioscom bios;
    static PosixClock clock;
    // The record of the conversations, when $TAMBURO_LOG asks for one.
    static FileRecorder* recorder = install_file_recorder();
    (void)recorder;
    Activation* activation = current_activation();
    if (!activation) return;
    Console* own = &current_console();
    ActivationConsole console(*activation);
    install_console(&console);
    install_resident_keyboard(&console);
    install_bioscom(&bios);
    install_clock(&clock);
    Tamburo(event);
    console.finish();
    install_resident_keyboard(nullptr);
    install_console(own);
    install_bioscom(nullptr);
}
