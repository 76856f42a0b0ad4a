#pragma once

#include <vips/vips8>

#include "pipeline/picture.h"

namespace lumaro::test {

// A decoder's picture as a libvips image in the usual band order, for comparing pixels in
// tests: RGB when it is opaque, RGBA with its alpha undone otherwise.
inline vips::VImage as_vips(const Picture& picture) {
    const vips::VImage bgra =
        vips::VImage::new_from_memory(const_cast<std::uint8_t*>(picture.data()), picture.size(), picture.width(),
                                      picture.height(), 4, VIPS_FORMAT_UCHAR)
            .copy_memory();
    const vips::VImage rgb =
        vips::VImage::bandjoin({bgra.extract_band(2), bgra.extract_band(1), bgra.extract_band(0)});
    if (!picture.has_alpha()) return rgb.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return rgb.bandjoin(bgra.extract_band(3))
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .unpremultiply()
        .cast(VIPS_FORMAT_UCHAR)
        .copy_memory();
}

}  // namespace lumaro::test
