#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "decoder/raster_decoders.h"
#include "wire/protocol.h"

namespace lumaro {

// Whether the file is an ISO base media file of the HEIF family (HEIC, AVIF, their sequences),
// by the brands of its leading 'ftyp' box.
bool looks_like_heif(std::span<const std::uint8_t> file);
// Whether it is one of them that says it holds AV1 pictures (AVIF).
bool looks_like_avif(std::span<const std::uint8_t> file);

// Decodes the primary image with libheif, with the rotation, mirroring and crop that the file
// gives it applied: they are part of the picture, and libvips 8.14 refuses such images. Samples
// deeper than 8 bits are scaled to 8. The format is "AVIF" or "HEIF". Throws
// std::runtime_error with libheif's message. An HEVC picture may come reduced by a whole
// factor that still covers `box` (none when the box is empty), its own size in `orig_w` and
// `orig_h`.
DecodedPicture decode_heif(std::span<const std::uint8_t> file, decoder::FitSize box = {0, 0});

}  // namespace lumaro
