#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lumaro {

struct PcxPicture {
    int width = 0;
    int height = 0;
    int bands = 3;  // 3 (RGB) or 4 (RGBA)
    std::vector<std::uint8_t> pixels;
};

// Whether `head` starts like a ZSoft PCX file.
bool looks_like_pcx(std::span<const std::uint8_t> head);

// Decodes 1, 2, 4 or 8 bits per pixel in 1 to 4 planes, run-length coded or not, with the
// header's 16-colour or the trailing 256-colour palette. Throws std::runtime_error on damage.
PcxPicture read_pcx(std::span<const std::uint8_t> file);

}  // namespace lumaro
