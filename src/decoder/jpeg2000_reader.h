#pragma once

#include <cstdint>
#include <span>

#include "decoder/raster_decoders.h"
#include "wire/protocol.h"

namespace lumaro {

// Whether the file is a JPEG 2000 file (JP2 box structure) or a bare codestream (J2K).
bool looks_like_jpeg2000(std::span<const std::uint8_t> file);

// Whether a JP2 file's header holds a palette ('pclr'): libvips 8.14 crashes on such files,
// while OpenJPEG applies the palette itself.
bool jpeg2000_has_palette(std::span<const std::uint8_t> file);

// Whether a JP2 file has no header box ('jp2h') before its codestream box ('jp2c'): OpenJPEG's
// JP2 reader and libvips refuse it ("JP2H box missing"), but the codestream alone says the
// picture's size, components and precision.
bool jpeg2000_lacks_header(std::span<const std::uint8_t> file);

// Decodes with OpenJPEG directly, for the layouts libvips 8.14 refuses: colour components
// stored at a lower resolution than the first (YCC 4:2:0 or 4:2:2, an alpha of its own size)
// or at another precision, palette images, and JP2 files without a header box, whose
// codestream is read as a bare one. Subsampled components are brought up to full size, YCC becomes
// RGB as OpenJPEG's own tools do it, and every component is scaled to 8 bits. Throws
// std::runtime_error with OpenJPEG's message.
// Given the box the picture will be fitted into, it decodes only the resolution levels that
// still cover it, and says the picture's own size beside the reduced image.
DecodedPicture decode_jpeg2000(std::span<const std::uint8_t> file, decoder::FitSize box = {0, 0});

}  // namespace lumaro
