// The session's PC memory: segment:offset access, the shared mapping and its checks, the writers' lock.
#include "pc/memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

void PcMemory::read(std::uint16_t segment, std::uint16_t offset, void* dest, std::size_t length) const {
    if (length == 0) return;  // nothing to copy, and dest may then be null
    std::uint32_t start = linear(segment, offset);
    auto* out = static_cast<std::uint8_t*>(dest);
    std::size_t first = std::min(length, pc_memory_size - start);
    std::memcpy(out, base_ + start, first);
    std::memcpy(out + first, base_, length - first);
}

void PcMemory::write(std::uint16_t segment, std::uint16_t offset, const void* source, std::size_t length) {
    if (length == 0) return;  // an empty table may come as a null pointer, which memcpy never takes
    std::uint32_t start = linear(segment, offset);
    const auto* in = static_cast<const std::uint8_t*>(source);
    std::size_t first = std::min(length, pc_memory_size - start);
    std::memcpy(base_ + start, in, first);
    std::memcpy(base_, in + first, length - first);
}

namespace {

void say(std::string* why, const std::string& path, const std::string& reason) {
    if (why) *why = path + ": " + reason;
}

std::uint8_t* map(int fd) {
    void* base = mmap(nullptr, pc_memory_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return base == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(base);
}

}  // namespace

std::unique_ptr<MappedPcMemory> MappedPcMemory::open(const std::string& path, std::string* why) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        say(why, path, std::strerror(errno));
        return nullptr;
    }
    // The checks are made on the descriptor that gets mapped, so nothing can be swapped in
    // between the check and the mapping.
    struct stat st {};
    const char* refusal = nullptr;
    if (fstat(fd, &st) != 0)
        refusal = "cannot be examined";
    else if (!S_ISREG(st.st_mode))
        refusal = "not a regular file";
    else if (st.st_uid != getuid())
        refusal = "owned by another user";
    else if ((st.st_mode & 07777) != 0600)
        refusal = "mode is not 0600";
    else if (static_cast<std::size_t>(st.st_size) != pc_memory_size)
        refusal = "not the size of PC memory";
    std::uint8_t* base = refusal ? nullptr : map(fd);
    if (!base) {
        say(why, path, refusal ? refusal : std::strerror(errno));
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<MappedPcMemory>(new MappedPcMemory(fd, base));
}

std::unique_ptr<MappedPcMemory> MappedPcMemory::create(const std::string& path, std::string* why) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        say(why, path, std::strerror(errno));
        return nullptr;
    }
    std::uint8_t* base = nullptr;
    // fchmod as well: the umask may have taken bits away from 0600.
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, pc_memory_size) != 0 || !(base = map(fd))) {
        say(why, path, std::strerror(errno));
        close(fd);
        unlink(path.c_str());
        return nullptr;
    }
    return std::unique_ptr<MappedPcMemory>(new MappedPcMemory(fd, base));
}

MappedPcMemory::~MappedPcMemory() {
    munmap(memory_.data(), pc_memory_size);
    close(fd_);
}

PcMemoryLock::PcMemoryLock(int fd, Mode mode) : fd_(fd) {
    if (fd_ < 0) return;
    int r;
    do r = flock(fd_, mode == exclusive ? LOCK_EX : LOCK_SH);
    while (r != 0 && errno == EINTR);
    held_ = r == 0;
}

PcMemoryLock::~PcMemoryLock() {
    if (held_) flock(fd_, LOCK_UN);
}
