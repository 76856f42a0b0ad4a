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

std::vector<Unit> units_of(const std::optional<Box>& icef, std::span<const std::uint8_t> data) {
    // Without an index the units follow one another, each stream ending where the next begins.
    if (!icef) return {};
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

// What inflating one stream made, and what of its input it took.
struct Took {
    std::size_t made = 0;
    std::size_t read = 0;
};

// One zlib or raw deflate stream from the start of `in` into `out`.
Took inflate_zlib(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, bool raw) {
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
        if (result == Z_STREAM_END) return {made, static_cast<std::size_t>(z.next_in - in.data())};
        if (result == Z_MEM_ERROR) throw std::bad_alloc();
        if (result == Z_OK) continue;
        if (result == Z_BUF_ERROR && z.avail_out == 0 && made == out.size()) inflates_too_far();
        if (result == Z_BUF_ERROR && z.avail_in == 0) damaged("the compressed samples end early");
        damaged("the compressed samples are not a valid stream");
    }
}

Took inflate_brotli(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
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
            return {out.size() - out_left, in.size() - in_left};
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
    // Earlier drafts of the standard kept a flag in the top bit ("ranges can be decompressed
    // on their own"), and files of the time are still about.
    if ((f.u8() & 0x7f) > 4) damaged("an unknown kind of compressed unit");
    const std::vector<Unit> units = units_of(icef, data);
    if (most > SIZE_MAX) inflates_too_far();
    Inflated out;
    // Left uninitialised: only what is inflated is touched, and the whole was charged already.
    out.bytes.reset(new std::uint8_t[static_cast<std::size_t>(most)]);
    const std::span<std::uint8_t> room(out.bytes.get(), static_cast<std::size_t>(most));
    const auto inflate_one = [&](std::span<const std::uint8_t> in) {
        const Took took = method == Method::brotli
                              ? inflate_brotli(in, room.subspan(out.size))
                              : inflate_zlib(in, room.subspan(out.size), method == Method::deflate);
        out.size += took.made;
        return took.read;
    };
    for (const Unit& unit : units) {
        inflate_one(data.subspan(static_cast<std::size_t>(unit.offset),
                                 static_cast<std::size_t>(unit.size)));
    }
    for (std::size_t at = 0; units.empty() && at < data.size();) {
        const std::size_t read = inflate_one(data.subspan(at));
        if (read == 0) damaged("the compressed samples are not a valid stream");
        at += read;
    }
    return out;
}

}  // namespace lumaro::heif
