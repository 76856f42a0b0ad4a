#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "decoder/picture_decoder.h"
#include "decoder/raster_decoders.h"
#include "wire/protocol.h"

namespace lumaro::decoder {

// libjpeg or libpng straight into the fit; nothing when the library has anything to say.
using RowReader = std::optional<FittedPicture> (*)(std::span<const std::uint8_t> bytes, int fd, int box_w,
                                                   int box_h);
// A whole frame from a reader of our own; nothing when the file is one it leaves to libvips.
// `box` is what the picture will be fitted into: a reader may decode less than the whole
// resolution when the format stores smaller ones.
using FrameReader = std::optional<DecodedPicture> (*)(std::span<const std::uint8_t> bytes, FitSize box);

// What becomes of a file whose own reader threw.
enum class OwnFailure {
    final,       // the reader knew the format best: its words stand
    ask_libvips  // libvips (ImageMagick, for these formats) tries; the reader's words stand if it fails too
};

// One format the decoder reads, and every fact about how: adding a format is adding a row (and
// its reader). The decoder's dispatch, the extensions its hello lists and, through them, the
// viewer's catalogue all follow from these rows.
struct FormatRow {
    std::array<std::string_view, 3> extensions;  // lower case with the dot; unused ones empty
    std::string_view name;                       // what the status line says when our own reader read it
    // How its files are recognised: by their content, never by their name.
    bool (*sniff)(std::span<const std::uint8_t> head);
    // Whether this stack has its reader: libraries and plugins found at run time may lack one.
    bool (*available)();

    // Tried first, in this order; either may hand the file on.
    RowReader by_rows = nullptr;
    FrameReader own = nullptr;
    OwnFailure own_failure = OwnFailure::final;

    // Then libvips, unless the row's own reader is final and always answers: the loader's
    // nickname ("jpegload" opens as "jpegload_buffer", or as "jpegload_source" when
    // `streams`), and the classes of libvips's readers that may read the format when libvips
    // picks a reader itself (its thumbnail does).
    std::string_view libvips_loader = {};
    bool streams = false;  // read through the descriptor, a buffer at a time
    std::array<std::string_view, 2> libvips_readers = {};
    // When libvips refuses a sound file's layout, the next reader that knows the format.
    FrameReader after_refusal = nullptr;
};

// Every format the decoder knows, in the order their signatures are tried.
std::span<const FormatRow> format_table();

// The row whose signature the file starts with, or null when the file is in none of them.
const FormatRow* sniff_format(std::span<const std::uint8_t> file);

// The extensions of every row whose reader is available, space-separated, in table order.
std::string readable_extensions();

}  // namespace lumaro::decoder
