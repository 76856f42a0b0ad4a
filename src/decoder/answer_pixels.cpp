#include "decoder/answer_pixels.h"

#include <cstring>
#include <stdexcept>

namespace lumaro::decoder {

PixelLayout write_answer_pixels(const vips::VImage& picture, std::span<std::uint8_t> out) {
    const int bands = picture.bands();
    const std::size_t pixels = static_cast<std::size_t>(picture.width()) * static_cast<std::size_t>(picture.height());
    if (picture.format() != VIPS_FORMAT_UCHAR || (bands != 1 && bands != 3 && bands != 4) || out.size() < pixels * 4) {
        throw std::runtime_error("the fitted picture does not fit the answer");
    }
    const auto* in = static_cast<const std::uint8_t*>(const_cast<vips::VImage&>(picture).data());
    std::uint8_t* to = out.data();
    // One 32-bit word a pixel, alpha in the top byte: the window system reads the words in the
    // machine's own byte order, so they are composed as words, not laid out byte by byte.
    const auto put = [&to](unsigned alpha, unsigned red, unsigned green, unsigned blue) {
        const std::uint32_t word = alpha << 24 | red << 16 | green << 8 | blue;
        std::memcpy(to, &word, sizeof word);
        to += sizeof word;
    };
    switch (bands) {
        case 1:
            for (std::size_t i = 0; i < pixels; ++i) put(255, in[i], in[i], in[i]);
            return PixelLayout::opaque;
        case 3:
            for (std::size_t i = 0; i < pixels; ++i, in += 3) put(255, in[0], in[1], in[2]);
            return PixelLayout::opaque;
        default:
            for (std::size_t i = 0; i < pixels; ++i, in += 4) {
                const unsigned alpha = in[3];
                // Rounded, as the window system's own premultiplication rounds.
                const auto times_alpha = [alpha](unsigned colour) { return (colour * alpha + 127) / 255; };
                put(alpha, times_alpha(in[0]), times_alpha(in[1]), times_alpha(in[2]));
            }
            return PixelLayout::premultiplied;
    }
}

}  // namespace lumaro::decoder
