// The record of the conversations, forwarded to whichever recorder is installed.
#include "platform/record.h"

namespace {
Recorder* the_recorder = nullptr;
}  // namespace

void install_recorder(Recorder* recorder) { the_recorder = recorder; }
bool recording() { return the_recorder != nullptr; }
void record_line(const char* text) {
    if (the_recorder) the_recorder->write_line(text);
}
const char* record_take_problem() { return the_recorder ? the_recorder->take_problem() : ""; }
