#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lumaro {

// A fitted picture as a decoder hands it back: 8-bit grey (1 band), RGB (3) or RGBA (4),
// rows packed without padding. Shared read-only; the view wraps it for display without a copy.
class Picture {
public:
    Picture() = default;
    Picture(std::shared_ptr<const std::uint8_t[]> pixels, int width, int height, int bands)
        : pixels_(std::move(pixels)), width_(width), height_(height), bands_(bands) {}

    int width() const { return width_; }
    int height() const { return height_; }
    int bands() const { return bands_; }
    const std::uint8_t* data() const { return pixels_.get(); }
    std::size_t row_bytes() const { return static_cast<std::size_t>(width_) * static_cast<std::size_t>(bands_); }
    std::size_t size() const { return row_bytes() * static_cast<std::size_t>(height_); }
    explicit operator bool() const { return pixels_ != nullptr; }

private:
    std::shared_ptr<const std::uint8_t[]> pixels_;
    int width_ = 0;
    int height_ = 0;
    int bands_ = 0;
};

}  // namespace lumaro
