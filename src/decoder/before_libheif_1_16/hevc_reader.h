#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "decoder/raster_decoders.h"
#include "wire/protocol.h"

namespace lumaro {

// An HEVC picture (a whole image, or a grid of tiles as phones write their photographs)
// decoded without libheif where libheif is older than 1.16: by libavcodec, a whole image's
// wavefront rows on `threads` threads, a grid's tiles one on each; each tile reduced as it
// comes by the whole factor (up to 8) that still covers `box`, its Y, Cb and Cr averaged over
// each block and made R, G and B at that size with libheif's arithmetic. libheif 1.15 instead
// converts every picture at full size into one of its own (36 MB for 12 MP, written fresh each
// time) on one thread, which the fit then reads again. Nothing when the file is not 8-bit 4:2:0
// HEVC without alpha and without a crop, or the stack has no such decoder: libheif reads it
// then. Throws std::runtime_error for a damaged stream.
std::optional<DecodedPicture> decode_hevc(std::span<const std::uint8_t> file, decoder::FitSize box,
                                          int threads);

}  // namespace lumaro
