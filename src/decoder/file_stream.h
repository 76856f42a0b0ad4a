#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <sys/types.h>

namespace lumaro::decoder {

// A file's bytes from its start, through its descriptor when it has one (its pages need
// then not all be resident in the decoder at once), else from memory.
class FileStream {
public:
    FileStream(std::span<const std::uint8_t> bytes, int fd) : bytes_(bytes), fd_(fd) {}

    // Up to `size` bytes; 0 at the end of the file or when it cannot be read.
    std::size_t read(std::uint8_t* into, std::size_t size) {
        if (fd_ < 0) {
            const auto at = static_cast<std::size_t>(at_);
            const std::size_t n = at < bytes_.size() ? std::min(size, bytes_.size() - at) : 0;
            std::memcpy(into, bytes_.data() + at_, n);
            at_ += static_cast<off_t>(n);
            return n;
        }
        ssize_t n;
        do {
            n = pread(fd_, into, size, at_);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return 0;
        at_ += n;
        return static_cast<std::size_t>(n);
    }
    void skip(std::size_t size) { at_ += static_cast<off_t>(size); }

private:
    std::span<const std::uint8_t> bytes_;
    int fd_;
    off_t at_ = 0;
};

}  // namespace lumaro::decoder
