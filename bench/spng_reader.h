#pragma once

#include <cstdint>
#include <span>
#include <vips/vips8>

namespace lumaro::bench {

// A PNG decoded with libspng, for comparing it with libvips's own reader (png_readers): the
// file's image (of an animated PNG, the default image), not converted beyond what the
// decoder's fit needs: grey, grey + alpha, RGB or RGBA, 8 or 16 bits as stored, palettes and
// transparency chunks expanded. Rows are read when libvips asks for them, top to bottom,
// through `fd` when it is open and from `file` otherwise (an interlaced picture is decoded
// whole at once); both must stay open as long as the picture. Like libpng, it reads on to the
// end chunk. Damage in the header throws std::runtime_error; damage in the rows fails the
// computation of the picture. Either way the words are "PNG: " and what is wrong.
vips::VImage decode_png_with_spng(std::span<const std::uint8_t> file, int fd);

}  // namespace lumaro::bench
