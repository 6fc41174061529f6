// The terminal state's single instance.
#include "state.h"

TerminalState term;
