#pragma once

// The size of the pictures a coded stream makes, read from its own headers before anything is
// decoded: a container's declared size is a claim, and the stream may code another.

#include <cstdint>
#include <optional>
#include <span>

namespace lumaro::decoder {

struct CodedSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const CodedSize&) const = default;
};

// The size an HEVC sequence parameter set (one NAL unit, its two-byte header included) codes,
// its conformance window cropped off, as a decoder hands it back. Nothing for a unit that is
// not a sequence parameter set, or one that ends early.
std::optional<CodedSize> hevc_sps_size(std::span<const std::uint8_t> nal);

// What an AV1 sequence header OBU (found among `obus`, as an 'av1C' box or an item's data holds
// them) says: the largest frame of the stream, which a layered stream decodes at its highest
// operating point, and whether it has more than one operating point. Nothing without one.
struct Av1Sequence {
    CodedSize largest;
    bool layered = false;
};
std::optional<Av1Sequence> av1_sequence(std::span<const std::uint8_t> obus);

}  // namespace lumaro::decoder
