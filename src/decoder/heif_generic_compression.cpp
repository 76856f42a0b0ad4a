#include "decoder/heif_generic_compression.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_handle.h"

namespace lumaro::heif {

namespace {

enum class Method { deflate, zlib, brotli };

Method method_of(const Box& cmpC) {
    Fields f(cmpC.body);
    if (f.version() != 0)
        throw std::runtime_error(
            "heif: uncompressed pictures compressed by a newer version of the standard are not "
            "supported");
    const std::string_view type = f.four_cc();
    if (type == "defl") return Method::deflate;
    if (type == "zlib") return Method::zlib;
    if (type == "brot") return Method::brotli;
    throw std::runtime_error("heif: uncompressed pictures compressed by '" + std::string(type) +
                             "' are not supported");
}

struct Unit {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

std::vector<Unit> units_of(const std::optional<Box>& icef, std::span<const std::uint8_t> data,
                           int unit_type) {
    if (!icef) {
        // Without an index only a single stream can be told apart: the whole item, or the image.
        if (unit_type > 1) damaged("compressed tiles or rows without the index of their units");
        return {{0, data.size()}};
    }
    Fields f(icef->body);
    if (f.version() != 0) damaged("an unknown index of compressed units");
    const std::uint8_t codes = f.u8();
    const int offset_code = codes >> 5;
    const int size_code = (codes >> 2) & 7;
    if (offset_code > 4 || size_code > 4)
        damaged("an index of compressed units of an impossible width");
    constexpr std::size_t kOffsetBytes[] = {0, 2, 3, 4, 8};
    constexpr std::size_t kSizeBytes[] = {1, 2, 3, 4, 8};
    const std::uint32_t count = f.u32();
    // Each unit takes bytes of the box, except where its offset follows from the last: counted
    // against what the box holds before anything is made for them.
    if (std::uint64_t{count} * (kOffsetBytes[offset_code] + kSizeBytes[size_code]) >
        f.rest().size()) {
        damaged("the index of compressed units ends early");
    }
    std::vector<Unit> units;
    units.reserve(count);
    std::uint64_t next = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t offset = offset_code == 0 ? next : f.read(kOffsetBytes[offset_code]);
        const std::uint64_t size = f.read(kSizeBytes[size_code]);
        if (offset > data.size() || size > data.size() - offset)
            damaged("a compressed unit lies beyond the item's data");
        units.push_back({offset, size});
        next = offset + size;
    }
    return units;
}

[[noreturn]] void inflates_too_far() {
    throw Refused("its compressed samples inflate past the size of the picture they hold");
}

// One zlib or raw deflate stream into `out`; the bytes it made.
std::size_t inflate_zlib(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, bool raw) {
    z_stream z{};
    if (inflateInit2(&z, raw ? -MAX_WBITS : MAX_WBITS) != Z_OK) throw std::bad_alloc();
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
    std::size_t made = 0;
    for (;;) {
        // zlib counts in unsigned int: longer spans go in pieces.
        const std::size_t in_left =
            in.size() - static_cast<std::size_t>(z.next_in == nullptr ? 0 : z.next_in - in.data());
        if (z.next_in == nullptr) z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
        z.next_out = out.data() + made;
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - made, UINT_MAX));
        const uInt room = z.avail_out;
        const int result = inflate(&z, Z_NO_FLUSH);
        made += room - z.avail_out;
        if (result == Z_STREAM_END) return made;
        if (result == Z_MEM_ERROR) throw std::bad_alloc();
        if (result == Z_OK) continue;
        if (result == Z_BUF_ERROR && z.avail_out == 0 && made == out.size()) inflates_too_far();
        if (result == Z_BUF_ERROR && z.avail_in == 0) damaged("the compressed samples end early");
        damaged("the compressed samples are not a valid stream");
    }
}

std::size_t inflate_brotli(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    const CHandle<BrotliDecoderState, BrotliDecoderDestroyInstance> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) throw std::bad_alloc();
    std::size_t in_left = in.size();
    const std::uint8_t* next_in = in.data();
    std::size_t out_left = out.size();
    std::uint8_t* next_out = out.data();
    switch (BrotliDecoderDecompressStream(state.get(), &in_left, &next_in, &out_left, &next_out,
                                          nullptr)) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            return out.size() - out_left;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            inflates_too_far();
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            damaged("the compressed samples end early");
        case BROTLI_DECODER_RESULT_ERROR:
            break;
    }
    damaged("the compressed samples are not a valid stream");
}

}  // namespace

std::uint64_t decompressor_bytes(const Box& cmpC) {
    // Brotli's window is 16 MB at most (without its large-window extension); zlib's is 32 KB.
    return method_of(cmpC) == Method::brotli ? (std::uint64_t{1} << 24) + (std::uint64_t{1} << 16)
                                             : std::uint64_t{1} << 16;
}

Inflated inflate_units(const Box& cmpC, const std::optional<Box>& icef,
                       std::span<const std::uint8_t> data, std::uint64_t most) {
    const Method method = method_of(cmpC);
    Fields f(cmpC.body);
    f.version_and_flags();
    f.four_cc();
    const int unit_type = f.u8();
    if (unit_type > 4) damaged("an unknown kind of compressed unit");
    const std::vector<Unit> units = units_of(icef, data, unit_type);
    if (most > SIZE_MAX) inflates_too_far();
    Inflated out;
    // Left uninitialised: only what is inflated is touched, and the whole was charged already.
    out.bytes.reset(new std::uint8_t[static_cast<std::size_t>(most)]);
    const std::span<std::uint8_t> room(out.bytes.get(), static_cast<std::size_t>(most));
    for (const Unit& unit : units) {
        const std::span<const std::uint8_t> in = data.subspan(static_cast<std::size_t>(unit.offset),
                                                              static_cast<std::size_t>(unit.size));
        const std::span<std::uint8_t> free = room.subspan(out.size);
        out.size += method == Method::brotli ? inflate_brotli(in, free)
                                             : inflate_zlib(in, free, method == Method::deflate);
    }
    return out;
}

}  // namespace lumaro::heif
