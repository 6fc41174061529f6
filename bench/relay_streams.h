// What a busy program writes, for the relay benchmarks: base64 lines, `seq` output, coloured lines,
// and text beyond ASCII (which the screen model cannot skip).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace relay_streams {

// `bytes` of the kind named ("base64", "seq", "colour", "utf8"), lines ending in `line_end` ("\n" as a
// program writes them, "\r\n" as they come out of a pty). Deterministic; empty for another name.
inline std::string make(std::string_view kind, std::size_t bytes, std::string_view line_end = "\n") {
    std::string out;
    out.reserve(bytes + 256);
    std::uint32_t x = 12345;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return x >> 16;
    };
    static constexpr char base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr const char* words[] = {"src", "build", "README.md", "main.cpp", "notes", "a.out", "lib"};
    std::uint64_t line = 0;
    while (out.size() < bytes) {
        ++line;
        if (kind == "base64") {  // as `base64` prints: 76 characters a line
            for (int i = 0; i < 76; ++i) out += base64[next() % 64];
        } else if (kind == "seq") {
            out += std::to_string(line);
        } else if (kind == "colour") {  // as `ls --color` or `grep --color` print
            for (int i = 0; i < 6; ++i) {
                out += "\x1b[01;3";
                out += static_cast<char>('1' + next() % 7);
                out += 'm';
                out += words[next() % 7];
                out += "\x1b[0m  ";
            }
        } else if (kind == "utf8") {  // Swedish text and box drawing, 76 columns a line
            static constexpr const char* parts[] = {"Välkommen till receptionen, ", "ange ärende: ",
                                                    "\xe2\x94\x80\xe2\x94\x80 ", "Öppet 08–17 ", "å ä ö "};
            std::size_t start = out.size();
            while (out.size() - start < 90) out += parts[next() % 5];
        } else {
            return {};
        }
        out += line_end;
    }
    out.resize(bytes);
    return out;
}

}  // namespace relay_streams
