// The session's PC memory seen through segment:offset addresses, every access checked against
// its end, since any process of the user's may have written anything there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "pc/records.h"

class PcView {
public:
    PcView(std::uint8_t* base, std::size_t size) : base_(base), size_(size) {}

    static std::uint32_t linear(std::uint16_t segment, std::uint16_t offset) {
        return static_cast<std::uint32_t>(segment) * 16 + offset;
    }

    template <class T>
    bool read(std::uint32_t at, T* out) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (at > size_ || sizeof(T) > size_ - at) return false;
        std::memcpy(out, base_ + at, sizeof(T));
        return true;
    }
    template <class T>
    bool write(std::uint32_t at, const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (at > size_ || sizeof(T) > size_ - at) return false;
        std::memcpy(base_ + at, &value, sizeof(T));
        return true;
    }
    std::uint8_t* data() { return base_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* base_;
    std::size_t size_;
};
