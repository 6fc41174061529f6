// Preloaded into a program under measurement: counts every allocation in a shared counter file
// named by $ALLOC_COUNT_FILE, which the benchmark reads while the program runs.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
}

namespace {

std::atomic<std::uint64_t>* counter() {
    static std::atomic<std::uint64_t>* shared = [] () -> std::atomic<std::uint64_t>* {
        const char* path = std::getenv("ALLOC_COUNT_FILE");
        if (!path) return nullptr;
        int fd = ::open(path, O_RDWR);
        if (fd < 0) return nullptr;
        void* p = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<std::atomic<std::uint64_t>*>(p);
    }();
    return shared;
}

thread_local bool inside = false;

void count() {
    if (inside) return;  // the counter's own set-up allocates
    inside = true;
    if (auto* c = counter()) c->fetch_add(1, std::memory_order_relaxed);
    inside = false;
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
    count();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    count();
    return __libc_realloc(p, n);
}
}
