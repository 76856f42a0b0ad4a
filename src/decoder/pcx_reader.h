#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumaro {

struct PcxLayout {
    int width = 0;
    int height = 0;
    int bands = 3;  // 3 (RGB) or 4 (RGBA)

    std::size_t size() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
               static_cast<std::size_t>(bands);
    }
};

// Whether `head` starts like a ZSoft PCX file.
bool looks_like_pcx(std::span<const std::uint8_t> head);

// The picture's size and bands from its header. Throws std::runtime_error on a bad header.
PcxLayout read_pcx_layout(std::span<const std::uint8_t> file);

// Decodes 1, 2, 4 or 8 bits per pixel in 1 to 4 planes, run-length coded or not, with the
// header's 16-colour or the trailing 256-colour palette, into `out` (layout.size() bytes,
// rows top to bottom). Throws std::runtime_error on damage.
void read_pcx(std::span<const std::uint8_t> file, const PcxLayout& layout, std::span<std::uint8_t> out);

}  // namespace lumaro
