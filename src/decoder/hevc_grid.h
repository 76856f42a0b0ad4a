#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "decoder/raster_decoders.h"
#include "wire/protocol.h"

namespace lumaro {

// A grid of HEVC tiles, as phones write their photographs, decoded without libheif where
// libheif is older than 1.16: each tile by libavcodec on one of `threads` threads, reduced as it
// comes by the whole factor (up to 8) that still covers `box`, and its Y, Cb and Cr made R, G
// and B at that size. libheif 1.15 instead converts every tile at full size into a grid picture
// of its own (36 MB for 12 MP, written fresh each time), which the fit then reads again.
// Nothing when the file is not a plain grid of 8-bit 4:2:0 HEVC tiles without alpha and
// without a crop, or the stack has no such decoder: libheif reads it then. Throws
// std::runtime_error for a damaged stream.
std::optional<DecodedPicture> decode_hevc_grid(std::span<const std::uint8_t> file, decoder::FitSize box, int threads);

}  // namespace lumaro
