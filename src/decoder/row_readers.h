#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "decoder/picture_decoder.h"
#include "wire/protocol.h"

namespace lumaro::decoder {

// libjpeg and libpng read straight into a RowFitter, row by row: the common JPEGs and PNGs
// are fitted in a fraction of the memory libvips's pipeline holds, and JPEGs in less time.
//
// Each returns nothing whenever its library has anything at all to say about the file (a
// warning, an error, data that ends early) or the file's layout is one it leaves to libvips
// (CMYK JPEG, interlaced PNG among them). libvips's reader then decides, so a damaged file
// is refused, or shown, with the words and by the rules it always was. Throws only
// ImplausibleSize, from the header's report. `fd`, when not -1, is the file, read from its
// start; otherwise `bytes` is read.
std::optional<FittedPicture> fit_jpeg_by_rows(std::span<const std::uint8_t> bytes, int fd, int box_w, int box_h);
std::optional<FittedPicture> fit_png_by_rows(std::span<const std::uint8_t> bytes, int fd, int box_w, int box_h);

// The largest DCT scale (1/8, 1/4, 1/2) that still decodes at least `target`, so that the
// filter only ever reduces. A smaller scale with another factor of two left for the filter
// costs more than the filter's work it saves.
int jpeg_dct_shrink(int width, int height, FitSize target);

}  // namespace lumaro::decoder
