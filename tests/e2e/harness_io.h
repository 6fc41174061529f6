// The descriptor helpers the harness's pieces share: a failure thrown with errno's words, a
// read of what is there, a write of it all, a terminal's mode as bytes to compare.
#pragma once

#include <string>

namespace e2e {

void fail(const std::string& what);
std::string read_available(int fd);
void write_all(int fd, const std::string& bytes);
std::string termios_bytes(int fd);

}  // namespace e2e
