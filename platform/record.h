// The record of the conversations: one line per event appended to a file, when one is asked for.
#pragma once

class Recorder {
public:
    virtual ~Recorder() = default;
    // Appends one event (code page 437, no line end) as one whole line.
    virtual void write_line(const char* text) = 0;
    // Why the record could not be written, the first time after it failed (code page 437);
    // "" otherwise.
    virtual const char* take_problem() = 0;
};

// nullptr, as at start: nothing is recorded anywhere.
void install_recorder(Recorder* recorder);
bool recording();
void record_line(const char* text);
const char* record_take_problem();
