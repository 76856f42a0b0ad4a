#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "decoder/coded_size.h"

namespace lumaro::heif {

// A layered AV1 primary picture that decodes (at its highest operating point) at another size
// than its item declares.
struct LayeredSize {
    decoder::CodedSize coded;     // as its stream codes it
    decoder::CodedSize shown;     // turned as its item turns it
    std::size_t declared_at = 0;  // where in the file its 'ispe' gives its width, then height
};

// A HEIF file looked over before any decoder is given it, ours or libheif: throws Refused for
// one whose structure asks for more than any picture needs (items, extents, transformations,
// copies of its data beyond the file's size) or whose primary HEVC picture, or a tile of it,
// codes another size than its item declares. Returns the size a layered AV1 primary picture is
// decoded at where its item declares another; nothing otherwise, a file it cannot read
// included (its reader says why).
std::optional<LayeredSize> check_before_decoding(std::span<const std::uint8_t> file);

// A copy of the file whose primary item declares the size its layered stream decodes at.
std::vector<std::uint8_t> declaring_decoded_size(std::span<const std::uint8_t> file,
                                                 const LayeredSize& layered);

}  // namespace lumaro::heif
