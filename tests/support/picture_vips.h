#pragma once

#include <vips/vips8>

#include "pipeline/picture.h"

namespace lumaro::test {

// A decoder's picture as a libvips image, for comparing pixels in tests.
inline vips::VImage as_vips(const Picture& picture) {
    return vips::VImage::new_from_memory(const_cast<std::uint8_t*>(picture.data()), picture.size(), picture.width(),
                                         picture.height(), picture.bands(), VIPS_FORMAT_UCHAR)
        .copy_memory();
}

}  // namespace lumaro::test
