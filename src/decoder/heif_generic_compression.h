#pragma once

// The samples of an uncompressed HEIF picture that the format's generic compression packs
// ('cmpC' names deflate, zlib or Brotli; 'icef' lists the compressed units, each a stream of
// its own: the whole item, the image, a tile or a row). Inflated into memory charged before a
// byte is inflated: a stream that inflates past what the picture's header says it holds is
// refused, however small it is in the file.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "decoder/heif_boxes.h"

namespace lumaro::heif {

struct Inflated {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::span<const std::uint8_t> span() const { return {bytes.get(), size}; }
};

// What the decompressor itself holds besides its output (Brotli's window), for the estimate.
std::uint64_t decompressor_bytes(const Box& cmpC);

// The units of `data` inflated one after another into at most `most` bytes. Throws
// std::runtime_error for a compression it does not know, a damaged stream or one that ends
// early, and Refused for one that inflates past `most`.
Inflated inflate_units(const Box& cmpC, const std::optional<Box>& icef,
                       std::span<const std::uint8_t> data, std::uint64_t most);

}  // namespace lumaro::heif
