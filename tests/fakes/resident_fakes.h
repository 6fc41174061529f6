// Fakes of the resident program's seams: a BIOS serial port whose status a test sets, and a
// keyboard of scripted keystrokes; beside the console and clock fakes of fakes.h.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "pc/key_decoder.h"
#include "platform/bioscom.h"
#include "platform/resident_keyboard.h"
#include "tests/fakes/fakes.h"

class FakeBioscom : public Bioscom {
public:
    unsigned service(int service, std::uint8_t byte, int port) override;
    const char* problem(int) override { return problem_text.c_str(); }

    // The door unit's side: bytes for the receiver, taken one per receive service.
    void receive(const std::string& bytes);
    // What left on the line since the last take.
    std::string take_sent();

    std::vector<std::uint8_t> sent;
    std::deque<std::uint8_t> input;
    bool transmitter_idle = true;   // false: the transmitter never shows empty
    unsigned line_errors = 0;       // bits 9 to 11, reported by the next status read, then cleared
    int status_reads = 0;
    std::vector<std::string> calls;  // "init 227 0" for service 0 with its byte and port
    std::string problem_text;
    std::function<void()> on_status;  // runs at every status read

private:
    std::size_t taken_ = 0;
};

class FakeResidentKeyboard : public ResidentKeyboard {
public:
    bool peek(Key& key) override;
    Key take() override;
    bool failed() override { return gone && keys.empty(); }

    // Keystrokes of typed code page 437 text, with the scan codes of a Swedish keyboard.
    void type(const std::string& cp437_text);
    void press(Key key) { keys.push_back(key); }

    std::deque<Key> keys;
    bool gone = false;  // the keyboard failed: once the keys are read, no more come
    int peeks = 0;
    // Called by peek when no key is waiting (a test can feed keys at a chosen moment).
    std::function<void()> on_idle_peek;
};

// The fakes of fakes.h for the console and clock, the two above for the link and the keyboard,
// and a fresh terminal state.
struct FakeResidentPlatform {
    FakeResidentPlatform();
    ~FakeResidentPlatform();
    FakeClock clock;
    FakeConsole console;
    FakeBioscom bios;
    FakeResidentKeyboard keyboard;
};

inline constexpr Key key_f(int n) { return Key{0, static_cast<std::uint8_t>(0x3A + n)}; }
inline constexpr Key key_escape{27, 0x01};
inline constexpr Key key_return{13, 0x1C};
inline constexpr Key key_erase{8, 0x0E};
