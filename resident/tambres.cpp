// tambres2's command line, installing run and removing run.
#include "resident/tambres.h"

#include "platform/console.h"
#include "resident/popup_activation.h"
#include "terminal/messages.h"
#include "terminal/setup.h"
#include "terminal/state.h"

namespace tambres {

IV_KEY MyKeyTab[1] = {{0, 0x78, 1}};
IV_TIME MyTimeTab = {1, 2};
char StackBuffer[stack_size];

// Tamburo, on the terminal the host lends for each activation.
IvHandler handler = popup_activation;

}  // namespace tambres

using namespace tambres;

std::int16_t Installera() {
    IV_VECTORS IvVectors;
    std::int16_t ReturnValue;

    ivvecs(1, &IvVectors);
    // The compared part is "Tangolavakt 96/0", so a resident copy whose identification differs
    // only after that still counts as this one.
    if (ivsense(&IvVectors, identification) != nullptr) {
        con_printf("%s\n", msg::already_installed);
        return 4;
    }
    // Setup is read before ivinstal, so a faulty setup.dat gives 6 with nothing hooked in; the
    // message below then reports Felkod: 6.
    if (read_setup(term, SetupVariant::resident) != 0) {
        ReturnValue = 6;
    } else {
        b_ivmask = 63;
        ReturnValue = ivinstal(handler, identification, StackBuffer, stack_size, MyKeyTab, 1, &MyTimeTab, 1, 1);
    }
    if (ReturnValue != 0) {
        con_printf("\nFel IVINSTALL.   Felkod: %d\n", ReturnValue);
    } else {
        con_printf("\n%s  %s  %s  %s\n", tambres::program, tambres::version, tambres::datum, msg::company_short);
        con_printf("%s \n", msg::installed);
        // Must come last: once keep makes the copy resident, no later line runs, so both messages
        // are printed first.
        keep(0, mmsize());
    }
    return ReturnValue;
}

std::int16_t AvInstallera() {
    IV_VECTORS IvVectors;

    b_ivmask = 63;
    ivvecs(1, &IvVectors);
    IV_CTRL* pIVCtrl = ivsense(&IvVectors, identification);
    if (pIVCtrl == nullptr) {
        con_printf("%s\n", msg::not_found);
        return 1;
    }
    // Disabling comes before the memory is released, so no activation can enter freed code. If the
    // release then fails, the copy stays in memory but disabled.
    if (ivdisabl(pIVCtrl) != 0) {
        con_printf("%s\n", msg::disable_failed);
        return 2;
    }
    if (isremove(pIVCtrl->psp) != 0) {
        con_printf("%s\n", msg::remove_failed);
        return 3;
    }
    con_printf("\n %s \n", msg::removed);
    return 0;
}

int tambres_main(int AntArg, char** ArgStr) {
    int ReturnValue = 0;
    if (AntArg == 1) {
        ReturnValue = Installera();
    } else if (AntArg == 2) {
        // Only the first character counts: "-x" and "R" both remove, while "r" does nothing and
        // gives 0.
        if (ArgStr[1][0] == '-' || ArgStr[1][0] == 'R') ReturnValue = AvInstallera();
    } else {
        con_printf("\n %s \n", msg::usage);
    }
    return ReturnValue;
}
