#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <utility>

namespace lumaro {

// Owns a mapping of a file's pages; unmaps it once.
class MemoryMap {
public:
    MemoryMap() = default;
    // Maps `size` bytes of `fd` from its start; empty when `size` is 0 or mmap fails
    // (errno tells why).
    MemoryMap(int fd, std::size_t size, int protection, int flags) {
        if (size == 0) return;
        void* address = mmap(nullptr, size, protection, flags, fd, 0);
        if (address == MAP_FAILED) return;
        address_ = address;
        size_ = size;
    }
    ~MemoryMap() { reset(); }
    MemoryMap(MemoryMap&& other) noexcept
        : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    MemoryMap& operator=(MemoryMap&& other) noexcept {
        std::swap(address_, other.address_);
        std::swap(size_, other.size_);
        return *this;
    }

    void* data() const { return address_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return address_ != nullptr; }
    void reset() {
        if (address_ != nullptr) munmap(address_, size_);
        address_ = nullptr;
        size_ = 0;
    }

private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace lumaro
