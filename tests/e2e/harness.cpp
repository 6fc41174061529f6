// End-to-end harness: the small helpers the tests share; the door line, the program on its pty,
// the scratch directory, the waits and ser2net each have a file of their own beside this one.
#include "tests/e2e/harness.h"

#include <unistd.h>

#include <fstream>

#include "pc/cp437.h"

namespace e2e {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // Taken as unsigned char so that a byte from 0x80 up can't give a negative index into digits;
    // 0x1b comes out as "1b ", with the space after the last byte too.
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
        s += ' ';
    }
    return s;
}

std::string bin_dir() { return TAMBURO_BIN_DIR; }

std::vector<pid_t> processes_tagged(const std::string& tag) {
    std::vector<pid_t> pids;
    const std::string needle = "TAMBRES2_E2E_TAG=" + tag;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the directories named by a number are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        // A process that has ended meanwhile, or whose environment can't be read, gives an empty
        // text and so no match.
        std::string text((std::istreambuf_iterator<char>(environ)), {});
        std::size_t at = 0;
        // Entries end with a NUL and are compared whole, so tag "1" doesn't match a process tagged
        // "12".
        for (std::size_t end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
            if (text.compare(at, end - at, needle) == 0) {
                pid_t pid = std::stoi(name);
                if (pid != ::getpid()) pids.push_back(pid);
                break;
            }
    }
    return pids;
}

std::string to_cp437(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xE0) {
            cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
            len = 3;
        } else if (c >= 0xC0) {
            // "ä" is C3 A4: 0x03 << 6 | 0x24 gives U+00E4.
            cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
            len = 2;
        }
        // A character that from_unicode has no byte for is left out, so the result may hold fewer
        // characters than the text.
        if (auto b = cp437::from_unicode(cp)) out += static_cast<char>(*b);
        i += len;
    }
    return out;
}

std::string setup_file(int speed, const std::vector<std::string>& texts, const std::string& command, int flag) {
    std::string s = "2\n1\n" + std::to_string(speed) + "\n";
    for (int i = 0; i < 8; ++i) s += (i < static_cast<int>(texts.size()) ? to_cp437(texts[i]) : "") + "\n";
    s += command + "\n" + std::to_string(flag) + "\n";
    return s;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}


}  // namespace e2e
