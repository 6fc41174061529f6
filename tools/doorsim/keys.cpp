// What the simulator's user types, turned into bytes for the line.
#include "tools/doorsim/keys.h"

#include "door/keypad.h"

namespace door {

namespace {

constexpr char32_t ctrl_c = 0x03;
constexpr char32_t ctrl_r = 0x12;
constexpr char32_t esc = 0x1B;

// Encodes a typed character for labels and notices: ö, 0xF6, becomes 0xC3 0xB6. The shifts bind
// tighter than the |, so no parentheses are needed there.
std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | c >> 6);
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | c >> 12);
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

}  // namespace

std::string KeyInput::prompt() const {
    if (!raw_entry_) return "";
    return (raw_error_.empty() ? std::string("raw byte (0-255, Enter sends, Esc cancels): ") : raw_error_ + ", try again: ") +
           raw_digits_ + "_";
}

// Decodes byte by byte and hands each complete character to key(). A half-read UTF-8 character or
// an ESC [ sequence carries over to the next chunk; a bare ESC doesn't, and is settled at the end.
std::vector<KeyAction> KeyInput::feed(std::string_view chunk) {
    std::vector<KeyAction> out;
    for (char ch : chunk) {
        auto b = static_cast<unsigned char>(ch);
        switch (escape_) {
        case Escape::started:
            if (b == '[') { escape_ = Escape::csi; continue; }
            if (b == 'O') { escape_ = Escape::ss3; continue; }
            escape_ = Escape::none;
            key(esc, out);  // ESC then an ordinary key: the lone ESC counts first
            break;
        case Escape::csi:
            // Parameters are swallowed until a final byte from 0x40 to 0x7E: in ESC [ 1 5 ~ the ~
            // ends it.
            if (b >= 0x40 && b <= 0x7E) escape_ = Escape::none;
            continue;
        case Escape::ss3:
            // Exactly one byte follows ESC O, as in ESC O P, so the next byte is ordinary again.
            escape_ = Escape::none;
            continue;
        case Escape::none:
            break;
        }
        if (utf8_left_ > 0) {
            if ((b & 0xC0) == 0x80) {
                // Each continuation byte adds six bits: for ä, 0xC3 leaves 3 and 0xA4 makes it 3
                // << 6 | 0x24 = 0xE4.
                utf8_ = utf8_ << 6 | (b & 0x3F);
                if (--utf8_left_ == 0) key(utf8_, out);
                continue;
            }
            utf8_left_ = 0;  // a broken sequence: drop it, read this byte afresh
        }
        // A continuation byte with no lead byte, 0x80 to 0xBF, matches no branch and is dropped.
        if (b == esc) escape_ = Escape::started;
        else if (b >= 0xF0) { utf8_ = b & 0x07; utf8_left_ = 3; }
        else if (b >= 0xE0) { utf8_ = b & 0x0F; utf8_left_ = 2; }
        else if (b >= 0xC0) { utf8_ = b & 0x1F; utf8_left_ = 1; }
        else if (b < 0x80) key(b, out);
    }
    if (escape_ == Escape::started) {
        escape_ = Escape::none;
        key(esc, out);
    }
    return out;
}

// The order matters: Ctrl-C is tested first so that it quits during raw entry too, and raw entry
// comes before the keypad lookup so that its digits aren't refused as unknown keys.
void KeyInput::key(char32_t c, std::vector<KeyAction>& out) {
    if (c == ctrl_c) {
        out.push_back({KeyAction::quit, 0, ""});
        return;
    }
    if (raw_entry_) return raw_key(c, out);
    if (c == ctrl_r) {
        raw_entry_ = true;
        raw_digits_.clear();
        raw_error_.clear();
        return;
    }
    if (c == esc) return;
    if (auto code = keypad_code(c)) {
        // The erase characters are invisible, so their label is a word.
        std::string label = (c == 0x7F || c == U'\b') ? "erase" : utf8(c);
        out.push_back({KeyAction::send, *code, label});
        return;
    }
    if (c == '\r' || c == '\n') return;  // Enter has no key; a script's line ends are harmless
    out.push_back({KeyAction::notice, 0, "no key for \"" + utf8(c) + "\" on the keypad, nothing sent"});
}

void KeyInput::raw_key(char32_t c, std::vector<KeyAction>& out) {
    if (c == esc || c == ctrl_r) {
        raw_entry_ = false;
        return;
    }
    if (c == 0x7F || c == U'\b') {
        if (!raw_digits_.empty()) raw_digits_.pop_back();
        return;
    }
    // Three digits at most, so the number never exceeds 999 and stoi can't overflow; a fourth
    // digit is ignored.
    if (c >= '0' && c <= '9' && raw_digits_.size() < 3) {
        raw_digits_ += static_cast<char>(c);
        return;
    }
    if (c == '\r' || c == '\n') {
        // -1 stands for an empty entry, which is then refused like a number out of range.
        int value = raw_digits_.empty() ? -1 : std::stoi(raw_digits_);
        if (value < 0 || value > 255) {
            // The entry stays open for another number; Esc still leaves it.
            raw_error_ = raw_digits_.empty() ? "no number" : raw_digits_ + " is not 0-255";
            out.push_back({KeyAction::notice, 0, "raw byte: " + raw_error_ + ", nothing sent"});
            raw_digits_.clear();
            return;
        }
        raw_entry_ = false;
        out.push_back({KeyAction::send, static_cast<std::uint8_t>(value), "raw"});
    }
}

}  // namespace door
