#pragma once

#include <cstdint>
#include <span>

#include "decoder/raster_decoders.h"

namespace lumaro {

// Whether the file's primary image is one whose samples are stored as they are ('unci' items,
// ISO/IEC 23001-17), which libheif reads only from 1.16 on. False for anything else, a damaged
// file included.
bool primary_is_uncompressed_heif(std::span<const std::uint8_t> file);

// Whether it is one whose samples are packed by the format's generic compression ('cmpC'):
// libheif inflates them only where it was built with its experimental codec, zlib and Brotli.
bool primary_is_generic_compressed_heif(std::span<const std::uint8_t> file);

// Reads an uncompressed primary image, either of the above: grey, RGB or YCbCr (4:4:4, 4:2:2
// or 4:2:0), with alpha, of 1 to 16 bits a sample, stored by component, pixel, mixed, row or
// tile-component, in tiles or whole, with the padding and alignment the file declares, under
// generic compression (deflate, zlib, Brotli) or none; the file's rotation and mirroring
// applied. Samples are scaled to 8 bits. Throws std::runtime_error for a damaged file or a
// layout it does not read, in words that say which.
DecodedPicture decode_uncompressed_heif(std::span<const std::uint8_t> file);

}  // namespace lumaro
