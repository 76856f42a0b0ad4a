#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumaro::test {

// Writes a valid 8-bit grey PNG of 65535 x 65536 black pixels (4 GiB of samples) in about 4 MB:
// any decoder needs seconds for it, which is what the tests of the decoder's time limit want.
// The compressed data is one block of a mebibyte of zeros, flushed so that it can be repeated,
// written over and over; the file is made in milliseconds.
inline std::filesystem::path write_slow_png(const std::filesystem::path& file) {
    constexpr std::uint32_t kWidth = 65535, kHeight = 65536;
    constexpr std::size_t kRowBytes = kWidth + 1;        // a filter byte, then the samples
    constexpr std::size_t kChunk = 16 * kRowBytes;      // 1 MiB
    constexpr std::size_t kChunks = kHeight / 16;

    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("zlib");
    const std::vector<unsigned char> zeros(kChunk, 0);
    std::vector<unsigned char> out(kChunk);
    const auto compress = [&](int flush) {
        z.next_in = const_cast<unsigned char*>(zeros.data());
        z.avail_in = flush == Z_FINISH ? 0 : static_cast<uInt>(zeros.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        return std::string(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    };
    const std::string first = compress(Z_FULL_FLUSH);   // with the zlib header
    const std::string repeat = compress(Z_FULL_FLUSH);  // the same output for the same input
    deflateEnd(&z);

    const auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    std::string idat = first;
    idat.reserve(first.size() + repeat.size() * kChunks + 6);
    for (std::size_t i = 1; i < kChunks; ++i) idat += repeat;
    // A final empty block, then the Adler-32 of all those zeros: 1 in the low half, the count
    // modulo 65521 in the high half.
    const std::uint64_t total = kChunk * kChunks;
    idat += std::string("\x03\x00", 2);
    idat += be32(static_cast<std::uint32_t>((total % 65521) << 16 | 1));

    std::ofstream png(file, std::ios::binary);
    const auto chunk = [&](const char* type, const std::string& data) {
        const std::string body = type + data;
        png << be32(static_cast<std::uint32_t>(data.size())) << body
            << be32(static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    };
    png << "\x89PNG\r\n\x1a\n";
    chunk("IHDR", be32(kWidth) + be32(kHeight) + std::string("\x08\x00\x00\x00\x00", 5));
    chunk("IDAT", idat);
    chunk("IEND", "");
    return file;
}

}  // namespace lumaro::test
