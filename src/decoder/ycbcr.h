#pragma once

// Y, Cb and Cr to R, G and B, as libheif converts them: the matrix the file (or the stream)
// names, BT.601 where it names none, full or limited range.

#include <algorithm>
#include <array>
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

// Samples of `bits` bits (averages may fall between them), rounded to 8-bit R, G and B. The
// arithmetic is libheif's (in float, its coefficients from Kr and Kb, rounded half up), so that
// a full-range picture gives its very values; limited range is scaled by 255/219 and 255/224
// where libheif 1.15 takes 1.1689 and 1.1429.
inline std::array<std::uint8_t, 3> rgb_of(double y, double cb, double cr, int bits, const YCbCrMatrix& m) {
    const auto kr = static_cast<float>(m.kr);
    const auto kb = static_cast<float>(m.kb);
    const float r_cr = 2 * (-kr + 1);
    const float g_cb = 2 * kb * (-kb + 1) / (kb + kr - 1);
    const float g_cr = 2 * kr * (-kr + 1) / (kb + kr - 1);
    const float b_cb = 2 * (-kb + 1);
    const auto half = static_cast<float>(1 << (bits - 1));
    auto yv = static_cast<float>(y);
    auto u = static_cast<float>(cb) - half;
    auto v = static_cast<float>(cr) - half;
    if (!m.full_range) {
        yv = (yv - static_cast<float>(16 << (bits - 8))) * (255.0f / 219.0f);
        u *= 255.0f / 224.0f;
        v *= 255.0f / 224.0f;
    }
    const auto top = static_cast<float>((1 << bits) - 1);
    const auto to8 = [&](float value) {
        const float clipped = std::clamp(value, 0.0f, top);
        const float scaled = bits == 8 ? clipped : clipped * 255.0f / top;
        return static_cast<std::uint8_t>(std::min(static_cast<long>(scaled + 0.5f), 255L));
    };
    return {to8(yv + r_cr * v), to8(yv + g_cb * u + g_cr * v), to8(yv + b_cb * u)};
}

}  // namespace lumaro
