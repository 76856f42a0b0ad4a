#pragma once

// Y, Cb and Cr to R, G and B, as libheif converts them: the matrix the file (or the stream)
// names, BT.601 where it names none, full or limited range.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace lumaro {

struct YCbCrMatrix {
    double kr = 0.299;  // BT.601
    double kb = 0.114;
    bool full_range = true;
};

// The matrix of an H.273 matrix_coefficients number.
inline YCbCrMatrix ycbcr_matrix(int coefficients, bool full_range) {
    YCbCrMatrix m;
    m.full_range = full_range;
    switch (coefficients) {
        case 1: m.kr = 0.2126, m.kb = 0.0722; break;
        case 4: m.kr = 0.30, m.kb = 0.11; break;
        case 7: m.kr = 0.212, m.kb = 0.087; break;
        case 9: case 10: m.kr = 0.2627, m.kb = 0.0593; break;
        default: break;  // 5, 6, unspecified and the rest: BT.601
    }
    return m;
}

// Samples of `bits` bits (averages may fall between them), rounded to 8-bit R, G and B.
inline std::array<std::uint8_t, 3> rgb_of(double y, double cb, double cr, int bits, const YCbCrMatrix& m) {
    const double top = (1 << bits) - 1;
    const double centre = (1 << (bits - 1)) / top;  // chroma's zero: half the range and half a step
    double luma = y / top;
    double blue = cb / top - centre;
    double red = cr / top - centre;
    if (!m.full_range) {
        luma = (luma - 16.0 / 255) * 255 / 219;
        blue = blue * 255 / 224;
        red = red * 255 / 224;
    }
    const double r = luma + 2 * (1 - m.kr) * red;
    const double b = luma + 2 * (1 - m.kb) * blue;
    const double g = (luma - m.kr * r - m.kb * b) / (1 - m.kr - m.kb);
    const auto to8 = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255), 0L, 255L)); };
    return {to8(r), to8(g), to8(b)};
}

}  // namespace lumaro
