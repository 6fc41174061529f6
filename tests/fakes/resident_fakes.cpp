// Fakes of the resident program's seams.
#include "tests/fakes/resident_fakes.h"

#include "terminal/state.h"

// Plays the serial port and the keyboard from queues in memory: a test fills the input, the code
// under test drains it through the installed interfaces, and what it sends piles up for the test
// to read. The callbacks run in the middle of a call, so a test can change the state at that exact
// moment.
unsigned FakeBioscom::service(int service, std::uint8_t byte, int port) {
    switch (service) {
    case bioscom_init:
        calls.push_back("init " + std::to_string(byte) + " " + std::to_string(port));
        break;
    case bioscom_send:
        sent.push_back(byte);
        return byte;
    case bioscom_receive: {
        if (input.empty()) return bios_timeout;
        std::uint8_t b = input.front();
        input.pop_front();
        return b;
    }
    case bioscom_status:
        ++status_reads;
        if (on_status) on_status();
        break;
    default:
        return bios_timeout;
    }
    // An init gets here as well as a status read, so it also returns the status word and uses up
    // line_errors.
    unsigned word = line_errors;
    line_errors = 0;
    if (!input.empty()) word |= bios_data_ready;
    if (transmitter_idle) word |= bios_holding_empty | bios_shift_empty;
    return word;
}

void FakeBioscom::receive(const std::string& bytes) {
    for (unsigned char c : bytes) input.push_back(c);
}

std::string FakeBioscom::take_sent() {
    // sent is never trimmed; taken_ marks where the last take ended, so a test must not shorten
    // sent between takes.
    std::string s(sent.begin() + static_cast<long>(taken_), sent.end());
    taken_ = sent.size();
    return s;
}

bool FakeResidentKeyboard::peek(Key& key) {
    ++peeks;
    if (keys.empty() && on_idle_peek) on_idle_peek();
    // Looked at again because the callback may just have queued a key, which this same peek then
    // reports.
    if (keys.empty()) return false;
    key = keys.front();
    return true;
}

Key FakeResidentKeyboard::take() {
    if (keys.empty()) return Key{};
    Key key = keys.front();
    keys.pop_front();
    return key;
}

void FakeResidentKeyboard::type(const std::string& cp437_text) {
    for (unsigned char c : cp437_text) keys.push_back(Key{c, swedish_scan_code(c)});
}

FakeResidentPlatform::FakeResidentPlatform() {
    term = TerminalState{};
    install_clock(&clock);
    install_console(&console);
    install_bioscom(&bios);
    install_resident_keyboard(&keyboard);
}

FakeResidentPlatform::~FakeResidentPlatform() {
    install_clock(nullptr);
    install_console(nullptr);
    install_bioscom(nullptr);
    install_resident_keyboard(nullptr);
}
