#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/memory_map.h"

namespace lumaro {

// A fitted picture as a decoder hands it back: one 32-bit word a pixel (alpha, red, green, blue
// from the top byte down), rows without padding, alpha 255 for an opaque picture and the colour
// premultiplied otherwise. The pixels are the decoder's answer memory,
// sealed and mapped read-only: shared, never copied on their way to the screen.
class Picture {
public:
    Picture() = default;
    Picture(std::shared_ptr<const MemoryMap> pixels, int width, int height, bool has_alpha)
        : pixels_(std::move(pixels)), width_(width), height_(height), has_alpha_(has_alpha) {}

    int width() const { return width_; }
    int height() const { return height_; }
    // Whether some pixel is not opaque; the colour is then premultiplied by alpha.
    bool has_alpha() const { return has_alpha_; }
    const std::uint8_t* data() const {
        return pixels_ ? static_cast<const std::uint8_t*>(pixels_->data()) : nullptr;
    }
    std::size_t row_bytes() const { return static_cast<std::size_t>(width_) * 4; }
    std::size_t size() const { return row_bytes() * static_cast<std::size_t>(height_); }
    explicit operator bool() const { return pixels_ != nullptr; }

private:
    std::shared_ptr<const MemoryMap> pixels_;
    int width_ = 0;
    int height_ = 0;
    bool has_alpha_ = false;
};

}  // namespace lumaro
