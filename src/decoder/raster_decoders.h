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
    std::string format;  // empty: the format row's name
    // The picture's own size, when `image` is a reduced decode of it (0: the image's size).
    int orig_w = 0;
    int orig_h = 0;
};

// Faster readers for BMP, ICO, TGA and PCX, which libvips reaches only through ImageMagick
// (three to ten times slower; it decodes the whole file just to open it, and for ICO it
// picks the first, often smallest, entry), and for binary PPM, which libvips reads slowly
// from memory. Each returns nothing when the file is not one it reads; throws when it is one
// but is damaged, data that ends before the picture does included. The format row names
// what they read.
std::optional<DecodedPicture> decode_bmp(std::span<const std::uint8_t> file);
std::optional<DecodedPicture> decode_ico(std::span<const std::uint8_t> file);
std::optional<DecodedPicture> decode_pcx(std::span<const std::uint8_t> file);
std::optional<DecodedPicture> decode_pnm(std::span<const std::uint8_t> file);
std::optional<DecodedPicture> decode_tga(std::span<const std::uint8_t> file);

// TGA has no signature: whether the header's fields are what a real one has.
bool looks_like_tga(std::span<const std::uint8_t> head);

}  // namespace lumaro
