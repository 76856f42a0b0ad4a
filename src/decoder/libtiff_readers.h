#pragma once

#include <cstdint>
#include <span>

#include "decoder/raster_decoders.h"

namespace lumaro {

// Decodes the first directory of a TIFF through libtiff's RGBA interface, which turns
// subsampled YCbCr (old-style JPEG included) into RGB: libvips 8.14 refuses such files and
// ImageMagick 6 leaves them in a colour space that libvips cannot take. 8-bit RGB or RGBA.
// Throws std::runtime_error with libtiff's first error; any error ends the read.
DecodedPicture decode_tiff_rgba(std::span<const std::uint8_t> file);

// The bits per sample of the first directory, or 0 when libtiff cannot read it.
int tiff_sample_bits(std::span<const std::uint8_t> file);

// Whether the first directory holds 16-bit floating-point samples.
bool tiff_has_half_float_samples(std::span<const std::uint8_t> file);

// Whether the first directory holds samples that decode_tiff_wide_samples reads in place of
// libvips: 64-bit ones, floating-point or unsigned, which libvips 8.14 and 8.16 refuse
// ("samples out of range") and ImageMagick does not read either; 32-bit floating-point grey or
// RGB, which libvips keeps as they are, so that samples of 0 to 1 show black; and 32-bit ones
// without a photometric interpretation, which libtiff's RGBA interface refuses.
bool tiff_has_wide_samples_read_here(std::span<const std::uint8_t> file);

// Whether the first directory has no photometric interpretation (tag 262). libvips requires
// it; libtiff's RGBA interface takes one sample for grey and three for RGB, as the format's
// readers always have.
bool tiff_lacks_photometric(std::span<const std::uint8_t> file);

// Decodes the first directory of a TIFF with 32 or 64-bit grey or RGB samples (alpha too), in
// strips or tiles, contiguous or a plane per channel. Floating-point samples: 0 to 1 is black
// to white, as ImageMagick scales them, values outside it are clipped; unsigned ones are scaled
// from their full range. 8-bit grey, grey and alpha, RGB or RGBA. Throws std::runtime_error
// with libtiff's first error or when the layout is another.
DecodedPicture decode_tiff_wide_samples(std::span<const std::uint8_t> file);

// Decodes the first directory of a TIFF with 24-bit unsigned grey or RGB samples in strips,
// contiguous or a plane per channel, scaled to 8 bits. libvips 8.14 refuses these, and
// ImageMagick 6 misplaces their samples. Throws std::runtime_error with libtiff's first error
// or when the layout is another.
DecodedPicture decode_tiff_24bit(std::span<const std::uint8_t> file);

}  // namespace lumaro
