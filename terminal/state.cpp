// The terminal state's single instance.
#include "terminal/state.h"

TerminalState term;
