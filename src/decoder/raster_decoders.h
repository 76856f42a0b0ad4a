#pragma once

#include <vips/vips8>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace lumaro {

struct DecodedPicture {
    vips::VImage image;  // 8-bit grey, RGB or RGBA (grey + alpha from some readers); in memory,
                         // or reading the file's own bytes
    std::string format;
};

// Faster readers for BMP, ICO, TGA and PCX, which libvips reaches only through ImageMagick
// (three to ten times slower; it decodes the whole file just to open it, and for ICO it
// picks the first, often smallest, entry), and for binary PPM, which libvips reads slowly
// from memory. The file's own signature decides.
// Returns nothing when the file is none of these; throws when it is one but is damaged,
// data that ends before the picture does included.
std::optional<DecodedPicture> decode_raster(std::span<const std::uint8_t> file);

// TGA has no signature: whether the header's fields are what a real one has.
bool looks_like_tga(std::span<const std::uint8_t> head);

}  // namespace lumaro
