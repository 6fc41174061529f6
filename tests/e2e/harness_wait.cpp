// Waiting with a deadline, and the conditions a test waits for.
#include "tests/e2e/harness.h"

#include <poll.h>

#include <algorithm>
#include <sstream>

namespace e2e {

// Both sides are pumped before each check, so done() judges fresh state and neither the program
// nor the door line waits on an unread pty. The check comes before the deadline test, so even a
// zero timeout gives the condition one chance.
bool wait_until(Program& program, DoorLine& line, const std::function<bool()>& done, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        program.pump();
        line.pump();
        if (done()) return true;
        // The cast drops fractions, so less than one millisecond left counts as time run out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[2] = {{program.master_fd(), POLLIN, 0}, {line.master_fd(), POLLIN, 0}};
        // Short slices: the program's exit is noticed by waitpid, not by the descriptors.
        ::poll(fds, 2, static_cast<int>(std::min<long>(left, 20)));
    }
}

::testing::AssertionResult wait_for(Program& program, DoorLine& line, const std::vector<Condition>& conditions,
                                    Clock::duration timeout) {
    // The conditions have to hold together in one pass; one that was true earlier and is false now
    // does not count.
    auto all = [&] {
        for (const Condition& c : conditions)
            if (!c.holds()) return false;
        return true;
    };
    if (wait_until(program, line, all, timeout)) return ::testing::AssertionSuccess();
    std::ostringstream why;
    why << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count() << " ms, not:";
    // Asked again after the timeout, so that the message names just the conditions that still
    // fail.
    for (const Condition& c : conditions)
        if (!c.holds()) why << "\n  " << c.what;
    why << "\nscreen:\n" << program.screen() << "display:\n";
    for (int y = 1; y <= door::Display::rows; ++y) why << "  |" << line.display.row_text(y) << "|\n";
    const std::size_t shown = 240;
    const std::string& r = line.received;
    // Only the tail is printed: of 1000 bytes received, those from offset 760 on.
    why << "door received " << r.size() << " bytes, the last: " << hex(r.size() > shown ? r.substr(r.size() - shown) : r);
    return ::testing::AssertionFailure() << why.str();
}

// The condition refers to the program but copies y and text, so the Program has to outlive it
// while the text may be a temporary. The other conditions here capture in the same way.
Condition row_is(const Program& program, int y, const std::string& text) {
    return {"screen row " + std::to_string(y) + " is \"" + text + "\"", [&program, y, text] { return program.row(y) == text; }};
}

Condition screen_has(const Program& program, const std::string& text) {
    return {"the screen shows \"" + text + "\"",
            [&program, text] { return program.screen().find(text) != std::string::npos; }};
}

Condition screen_lacks(const Program& program, const std::string& text) {
    return {"the screen no longer shows \"" + text + "\"",
            [&program, text] { return program.screen().find(text) == std::string::npos; }};
}

// row() trims trailing spaces, so a row of spaces counts as blank whatever its colours.
Condition screen_blank(const Program& program) {
    return {"the screen is blank", [&program] {
                for (int y = 1; y <= 25; ++y)
                    if (!program.row(y).empty()) return false;
                return true;
            }};
}

Condition idle(const Program& program) {
    return {"the program waits for input", [&program] { return program.idle(); }};
}

// Takes a non-const Program because exit_status() reaps the child and pumps its last output.
Condition exited(Program& program) {
    return {"the program has ended", [&program] { return program.exit_status().has_value(); }};
}

Condition door_row(const DoorLine& line, int y, const std::string& text) {
    return {"display row " + std::to_string(y) + " begins with \"" + text + "\"",
            [&line, y, text] { return line.display.row_text(y).starts_with(text); }};
}

Condition door_row_blank(const DoorLine& line, int y) {
    return {"display row " + std::to_string(y) + " is blank",
            [&line, y] { return line.display.row_text(y).find_first_not_of(' ') == std::string::npos; }};
}

// Extra bytes after the expected ones make it fail too. The size is tested first because substr
// throws when mark lies beyond the end.
Condition door_got(const DoorLine& line, std::size_t mark, const std::string& bytes) {
    return {"the door received, from byte " + std::to_string(mark) + " on, exactly " + hex(bytes),
            [&line, mark, bytes] { return line.received.size() >= mark && line.received.substr(mark) == bytes; }};
}

// Looks at the end alone, so whatever came earlier is free, and it may stop holding when more
// bytes arrive.
Condition door_ends_with(const DoorLine& line, const std::string& bytes) {
    return {"the door's bytes end with " + hex(bytes), [&line, bytes] { return line.received.ends_with(bytes); }};
}

// before is a bytes_read() value taken before the keys are typed: with 500 and a count of 3 it
// holds from 503 on. idle() alone may still be true from before the program picked the keys up.
Condition has_read(const Program& program, long long before, long long count) {
    return {"the program has read " + std::to_string(count) + " more bytes",
            [&program, before, count] { return program.bytes_read() >= before + count; }};
}

}  // namespace e2e
