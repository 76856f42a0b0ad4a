#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "decoder/coded_size.h"

namespace lumaro::heif {

// A HEIF file looked over before any decoder is given it, ours or libheif: throws Refused for
// one whose structure asks for more than any picture needs (items, extents, transformations,
// copies of its data beyond the file's size) or whose primary HEVC picture, or a tile of it,
// codes another size than its item declares. Returns the size a layered AV1 primary picture is
// decoded at (its highest operating point, turned as its item turns it) where that is not the
// size it declares; nothing otherwise, a file it cannot read included (its reader says why).
std::optional<decoder::CodedSize> check_before_decoding(std::span<const std::uint8_t> file);

}  // namespace lumaro::heif
