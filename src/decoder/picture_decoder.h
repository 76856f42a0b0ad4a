#pragma once

#include <vips/vips8>

#include <cstdint>
#include <span>
#include <string>

namespace lumaro {

struct FittedPicture {
    vips::VImage picture;  // 8-bit, 1, 3 or 4 bands; from fit_picture, not yet computed
    int orig_w = 0;
    int orig_h = 0;
    std::string format;  // empty when the library names none
};

// Decodes the picture that the file in `bytes` presents first (the format is sniffed from
// the content) and fits it inside box_w x box_h with a Lanczos filter, keeping the aspect
// ratio and never enlarging. No rotation by tags, no colour management, no compositing of
// alpha. The picture comes back as a libvips pipeline: its pixels are computed when first
// read (write it where it should end up), and `bytes` must live until then. Throws
// vips::VError (or std::exception) on any failure. This is what the decoder process runs;
// nothing here touches the file system.
FittedPicture fit_picture(std::span<const std::uint8_t> bytes, int box_w, int box_h);

}  // namespace lumaro
