#pragma once

#include <cstdint>
#include <span>
#include <vips/vips8>

namespace lumaro {

// Whether `head` starts like a plain (text) PBM, PGM or PPM: P1, P2 or P3.
bool looks_like_plain_pnm(std::span<const std::uint8_t> head);

// Decodes a plain PBM, PGM or PPM into 8-bit grey or RGB, scaled from the file's maximum value
// (a bitmap's 1 is black). ImageMagick was its reader, and 7 refuses files that 6 reads.
// Throws std::runtime_error on a bad header or sample, or when the data ends before the
// picture does.
vips::VImage read_plain_pnm(std::span<const std::uint8_t> file);

// Whether `head` starts like a binary PGM (P5) or PPM (P6).
bool looks_like_binary_pnm(std::span<const std::uint8_t> head);

// Decodes a binary PGM or PPM into 8-bit grey or RGB. Samples are scaled from the file's
// maximum value, so a 16-bit file (big-endian samples up to 65535) or one whose maximum is
// below 255 shows its full range. An 8-bit file with a maximum of 255 is not copied: the
// picture reads the file's bytes, which must outlive it. Throws std::runtime_error on a bad
// header or when the data ends before the picture does.
vips::VImage read_binary_pnm(std::span<const std::uint8_t> file);

}  // namespace lumaro
