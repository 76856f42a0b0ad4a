#pragma once

#include <vips/vips8>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace lumaro {

struct DecodedPicture {
    vips::VImage image;  // in memory, 8-bit grey, RGB or RGBA
    std::string format;
};

// Faster readers for BMP, ICO, TGA and PCX, which libvips reaches only through ImageMagick
// (three to ten times slower; it decodes the whole file just to open it, and for ICO it
// picks the first, often smallest, entry), and for binary PPM, which libvips reads slowly
// from memory. The file's own signature decides.
// Returns nothing when the file is none of these; throws when it is one but is damaged.
std::optional<DecodedPicture> decode_raster(std::span<const std::uint8_t> file);

}  // namespace lumaro
