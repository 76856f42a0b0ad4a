#pragma once

#include <cstdint>
#include <span>

#include "decoder/raster_decoders.h"
#include "wire/protocol.h"

namespace lumaro {

// Whether the file is a JPEG 2000 file (JP2 box structure) or a bare codestream (J2K).
bool looks_like_jpeg2000(std::span<const std::uint8_t> file);

// Decodes every JPEG 2000 file with OpenJPEG directly, the layouts libvips 8.14 refused
// included: colour components stored at a lower resolution than the first (YCC 4:2:0 or 4:2:2,
// an alpha of its own size) or at another precision, palette images, and JP2 files without a
// header box, whose codestream is read as a bare one. Subsampled components are brought up to
// full size, YCC becomes RGB as OpenJPEG's own tools do it, and every component is scaled to 8
// bits. Given the box the picture will be fitted into, it decodes only the resolution levels
// that still cover it, and says the picture's own size beside the reduced image. Throws
// std::runtime_error with OpenJPEG's message.
DecodedPicture decode_jpeg2000(std::span<const std::uint8_t> file, decoder::FitSize box = {0, 0});

}  // namespace lumaro
