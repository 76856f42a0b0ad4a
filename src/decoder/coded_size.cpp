/*
 * Finds the picture size that an HEVC or AV1 stream declares by reading just its headers, so that
 * a caller can compare it with what the container says before a decoder allocates anything.
 * hevc_sps_size takes one NAL unit, strips its escape bytes and walks the fields up to the size
 * and its cropping; av1_sequence steps over OBUs until it meets a sequence header. Both read
 * through BitReader, whose position is the sole state, so each field ahead of the size must be
 * consumed in stream order and at its exact width.
 */
#include "decoder/coded_size.h"

#include <vector>

namespace lumaro::decoder {

namespace {

// Raised for data that ends early and for a number coded longer than the readers accept. Both
// public functions catch it and return nothing.
struct Ended {};

// Bits from the most significant down; reading past the end throws Ended.
class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t bits(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_ / 8 >= bytes_.size()) throw Ended{};
            value = (value << 1) | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1U);
            ++at_;
        }
        return value;
    }
    // Exp-Golomb, as HEVC codes its numbers (ue(v)); AV1's uvlc() is the same code.
    std::uint64_t golomb() {
        // The count of leading zeros is also the count of bits after the 1: 00101 has two, giving
        // (4 - 1) + 1 = 4, and a lone 1 gives 0. Stopping at 32 zeros keeps the result below 2^33,
        // well inside 64 bits.
        int zeros = 0;
        while (bits(1) == 0) {
            if (++zeros > 32) throw Ended{};
        }
        return ((std::uint64_t{1} << zeros) - 1) + bits(zeros);
    }
    // A count above 64 is fine here: the early bits are shifted out of a value nobody reads, while
    // the position still advances by the full count.
    void skip(int count) { bits(count); }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The NAL unit's payload without the bytes that keep start codes out of it.
std::vector<std::uint8_t> unescaped(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size());
    int zeros = 0;
    for (const std::uint8_t byte : payload) {
        // 00 00 03 01 becomes 00 00 01. The zero count restarts after a dropped byte, so the next
        // 03 goes only if two new zeros precede it.
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

void skip_profile_tier_level(BitReader& r, int sub_layers) {
    r.skip(96);  // the general profile and level
    std::vector<std::pair<bool, bool>> present;
    for (int i = 0; i < sub_layers; ++i) {
        const bool profile = r.bits(1) != 0;
        // The profile flag is read in a statement of its own because the order in which call
        // arguments are evaluated is not fixed.
        present.emplace_back(profile, r.bits(1) != 0);
    }
    // Padding that fills the flags up to 16 bits: three sub-layers take 6, leaving 2 * (8 - 3) =
    // 10.
    if (sub_layers > 0) r.skip(2 * (8 - sub_layers));
    for (const auto& [profile, level] : present) {
        if (profile) r.skip(88);
        if (level) r.skip(8);
    }
}

// Seven bits a byte, lowest group first, the top bit telling that more follow: 0x96 0x01 is 22 +
// (1 << 7) = 150. `at` is left just after the number.
std::uint64_t leb128(std::span<const std::uint8_t> bytes, std::size_t& at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        if (at >= bytes.size()) throw Ended{};
        const std::uint8_t byte = bytes[at++];
        value |= std::uint64_t{byte & 0x7fU} << (7 * i);
        if ((byte & 0x80) == 0) return value;
    }
    throw Ended{};
}

Av1Sequence read_sequence_header(BitReader& r) {
    r.skip(3);  // seq_profile
    r.skip(1);  // still_picture
    Av1Sequence found;
    if (r.bits(1) != 0) {  // reduced_still_picture_header: one operating point
        r.skip(5);
    } else {
        bool decoder_model = false;
        int delay_bits = 0;
        if (r.bits(1) != 0) {  // timing_info
            r.skip(64);
            if (r.bits(1) != 0) r.golomb();
            decoder_model = r.bits(1) != 0;
            if (decoder_model) {
                delay_bits = static_cast<int>(r.bits(5)) + 1;
                r.skip(32 + 5 + 5);
            }
        }
        const bool display_delay = r.bits(1) != 0;
        const int points = static_cast<int>(r.bits(5)) + 1;
        found.layered = points > 1;
        for (int i = 0; i < points; ++i) {
            r.skip(12);  // operating_point_idc
            if (r.bits(5) > 7) r.skip(1);
            if (decoder_model && r.bits(1) != 0) r.skip(2 * delay_bits + 1);
            if (display_delay && r.bits(1) != 0) r.skip(4);
        }
    }
    // The size fields' own widths come first, 1 to 16 bits each, and sizes are stored less one:
    // 1919 means 1920.
    const int width_bits = static_cast<int>(r.bits(4)) + 1;
    const int height_bits = static_cast<int>(r.bits(4)) + 1;
    found.largest.width = static_cast<std::uint32_t>(r.bits(width_bits) + 1);
    found.largest.height = static_cast<std::uint32_t>(r.bits(height_bits) + 1);
    return found;
}

}  // namespace

std::optional<CodedSize> hevc_sps_size(std::span<const std::uint8_t> nal) {
    if (nal.size() < 3 || ((nal[0] >> 1) & 0x3f) != 33) return std::nullopt;
    const std::vector<std::uint8_t> payload = unescaped(nal.subspan(2));
    BitReader r(payload);
    try {
        r.skip(4);  // the video parameter set
        const int sub_layers = static_cast<int>(r.bits(3));
        r.skip(1);
        skip_profile_tier_level(r, sub_layers);
        r.golomb();  // its own id
        const std::uint64_t chroma = r.golomb();
        // The flag is in the stream only for 4:4:4, so the short circuit also keeps the later
        // fields aligned.
        const bool separate_planes = chroma == 3 && r.bits(1) != 0;
        const std::uint64_t width = r.golomb();
        const std::uint64_t height = r.golomb();
        std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
        if (r.bits(1) != 0) {
            left = r.golomb();
            right = r.golomb();
            top = r.golomb();
            bottom = r.golomb();
        }
        // The window counts chroma samples: two luma samples each way that chroma is halved.
        const std::uint64_t across = !separate_planes && (chroma == 1 || chroma == 2) ? 2 : 1;
        // For 4:2:0, a height of 1088 with a bottom offset of 4 is cut by 2 * 4 = 8 to 1080.
        const std::uint64_t down = !separate_planes && chroma == 1 ? 2 : 1;
        const std::uint64_t cut_w = across * (left + right), cut_h = down * (top + bottom);
        // A cut as large as the picture would wrap the unsigned subtraction below; this also turns
        // away a zero size.
        if (width > UINT32_MAX || height > UINT32_MAX || cut_w >= width || cut_h >= height)
            return std::nullopt;
        return CodedSize{static_cast<std::uint32_t>(width - cut_w),
                         static_cast<std::uint32_t>(height - cut_h)};
    } catch (const Ended&) {
        return std::nullopt;
    }
}

std::optional<Av1Sequence> av1_sequence(std::span<const std::uint8_t> obus) {
    std::size_t at = 0;
    try {
        while (at < obus.size()) {
            const std::uint8_t header = obus[at++];
            const int type = (header >> 3) & 15;
            if ((header & 4) != 0) ++at;  // the extension: temporal and spatial layer
            if ((header & 2) == 0) return std::nullopt;  // no size: as the last OBU only
            const std::uint64_t size = leb128(obus, at);
            // Checked against the bytes left before the casts to size_t below, which therefore
            // lose nothing.
            if (at > obus.size() || size > obus.size() - at) return std::nullopt;
            if (type == 1) {
                BitReader r(obus.subspan(at, static_cast<std::size_t>(size)));
                return read_sequence_header(r);
            }
            at += static_cast<std::size_t>(size);
        }
    } catch (const Ended&) {
    }
    return std::nullopt;
}

}  // namespace lumaro::decoder
