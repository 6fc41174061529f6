// The door unit's command parser.
#include "door/protocol.h"

namespace door {

namespace {

// Turns a byte stream into events with a state machine that moves on one byte at a time. The event
// under way lives in pending_, with its raw bytes counted by length_, so a command may be split
// over several feed calls. A first byte goes through start, and emit hands the result to the sink;
// when a byte breaks a command, reject reports what came before it as unknown.
constexpr std::uint8_t esc = 0x1B;

struct SimpleCommand {
    std::uint8_t letter;
    EventKind kind;
};

// Two-byte commands: ESC and one letter.
constexpr SimpleCommand simple_commands[] = {
    {'K', EventKind::erase_row},     {'L', EventKind::cursor_home},   {'J', EventKind::erase_to_end},
    {'Q', EventKind::backlight_on},  {'R', EventKind::backlight_off}, {'v', EventKind::esc_v},
    {'i', EventKind::esc_i},
};

}  // namespace

bool is_display_character(std::uint8_t byte) {
    return (byte >= 0x20 && byte <= 0x7E) || (byte >= 1 && byte <= 3) || byte == 0xEF;
}

void Parser::feed(std::string_view bytes, EventSink& sink) {
    for (char c : bytes) feed(static_cast<std::uint8_t>(c), sink);
}

void Parser::start(std::uint8_t byte) {
    pending_ = Event{};
    length_ = 0;
    pending_.raw[length_++] = byte;
}

void Parser::emit(EventKind kind, EventSink& sink) {
    pending_.kind = kind;
    pending_.raw_length = length_;
    length_ = 0;
    // Ground must be restored before reject feeds its byte again, or that byte would be taken as
    // part of the old command.
    state_ = State::ground;
    sink.on_event(pending_);
}

void Parser::reject(std::uint8_t byte, EventSink& sink) {
    emit(EventKind::unknown, sink);
    // ESC E followed by 'A' gives an unknown event of two bytes, then 'A' as text. This goes one
    // level deep, since the ground state never rejects.
    feed(byte, sink);
}

void Parser::feed(std::uint8_t byte, EventSink& sink) {
    switch (state_) {
    case State::ground:
        start(byte);
        if (byte == esc) {
            state_ = State::escape;
        } else if (byte == 0x07) {
            emit(EventKind::bell, sink);
        } else if (byte == 0x0C) {
            emit(EventKind::form_feed, sink);
        } else {
            pending_.byte = byte;
            emit(is_display_character(byte) ? EventKind::text : EventKind::unknown, sink);
        }
        return;

    case State::escape:
        if (byte == esc) return reject(byte, sink);
        pending_.raw[length_++] = byte;
        if (byte == 'Y') {
            state_ = State::address;
        } else if (byte == 'E') {
            state_ = State::define_number;
        } else if (byte >= '1' && byte <= '4') {
            pending_.number = byte - '0';
            state_ = State::set_up_one;
        } else {
            for (const SimpleCommand& c : simple_commands)
                if (c.letter == byte) return emit(c.kind, sink);
            // The letter is used up with its ESC, so it does not show as text.
            emit(EventKind::unknown, sink);
        }
        return;

    case State::address:
        pending_.raw[length_++] = byte;
        if (length_ == 3) {
            // Positions are sent with 32 standing for 1: bytes 0x21 and 0x25 give row 2, column 6.
            // The range is checked only once both have come, so a bad address is one unknown event
            // of four bytes.
            pending_.row = byte - 31;
            return;
        }
        pending_.col = byte - 31;
        if (pending_.row >= 1 && pending_.row <= 4 && pending_.col >= 1 && pending_.col <= 20)
            emit(EventKind::cursor_address, sink);
        else
            emit(EventKind::unknown, sink);
        return;

    case State::define_number:
        if (byte < '1' || byte > '3') return reject(byte, sink);
        pending_.raw[length_++] = byte;
        pending_.number = byte - '0';
        state_ = State::define_pattern;
        return;

    case State::define_pattern:
        // Three bytes precede the pattern, so length_ runs from 3 to 10 here and the index from 0
        // to 7. Any value is taken as data, even ESC.
        pending_.pattern[length_ - 3] = byte;
        pending_.raw[length_++] = byte;
        if (length_ == 11) emit(EventKind::define_char, sink);
        return;

    case State::set_up_one:
        if (byte != '1') return reject(byte, sink);
        pending_.raw[length_++] = byte;
        state_ = State::set_up_letter;
        return;

    case State::set_up_letter:
        if (byte < 'B' || byte > 'E') return reject(byte, sink);
        pending_.raw[length_++] = byte;
        pending_.byte = byte;
        emit(EventKind::set_up, sink);
        return;
    }
}

}  // namespace door
