#pragma once

#include <vips/vips8>

#include <cstdint>
#include <span>

#include "wire/protocol.h"

namespace lumaro::decoder {

// Writes a computed 8-bit grey, RGB or RGBA picture into `out` (width x height x 4 bytes) in
// the wire's layout: opaque pictures with alpha 255, pictures with alpha with their colour
// multiplied by it. Returns the layout written.
PixelLayout write_answer_pixels(const vips::VImage& picture, std::span<std::uint8_t> out);

}  // namespace lumaro::decoder
