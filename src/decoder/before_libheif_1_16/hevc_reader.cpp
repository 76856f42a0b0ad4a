#include "decoder/before_libheif_1_16/hevc_reader.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "base/c_handle.h"
#include "decoder/before_libheif_1_16/hevc_codec.h"
#include "decoder/coded_size.h"
#include "decoder/header_report.h"
#include "decoder/heif_boxes.h"
#include "decoder/row_readers.h"
#include "decoder/ycbcr.h"

namespace lumaro {

namespace {

using heif::Box;
using heif::Fields;

// A layout this reader leaves to libheif.
struct NotPlain {};

struct Grid {
    int columns = 0;
    int rows = 0;
    int width = 0;  // the picture's, which the tiles may overhang on the right and at the bottom
    int height = 0;
    int tile_w = 0;
    int tile_h = 0;
    std::vector<std::vector<std::uint8_t>>
        tiles;  // each tile's stream, NAL units after start codes
    std::vector<std::optional<YCbCrMatrix>>
        matrices;  // each tile's own colour description, if it has one
};

using decoder::hevc::append_nal;

// A tile's stream may code a picture of another size than its item declares, larger by far:
// refused before the decoder allocates for it.
void check_coded_size(std::span<const std::uint8_t> nal, int width, int height) {
    const std::optional<decoder::CodedSize> coded = decoder::hevc_sps_size(nal);
    if (coded && (coded->width != static_cast<std::uint32_t>(width) ||
                  coded->height != static_cast<std::uint32_t>(height))) {
        throw heif::Refused("its HEVC stream codes a picture of " + std::to_string(coded->width) +
                            " x " + std::to_string(coded->height) +
                            " pixels where its item declares " + std::to_string(width) + " x " +
                            std::to_string(height));
    }
}

// The parameter sets of an 'hvcC' box, appended to `stream` once charged against `budget`
// (tiles may share one box in the file, and each gets a copy); the width of the sample data's
// NAL unit lengths.
int parameter_sets(const Box& hvcC, std::vector<std::uint8_t>& stream, std::uint64_t& budget,
                   int width, int height) {
    heif::charge(budget, hvcC.body.size());
    Fields f(hvcC.body);
    f.skip(21);
    const int length_size = (f.u8() & 3) + 1;
    const std::uint8_t arrays = f.u8();
    for (std::uint8_t a = 0; a < arrays; ++a) {
        f.u8();  // the NAL unit type
        const std::uint16_t count = f.u16();
        for (std::uint16_t n = 0; n < count; ++n) {
            const std::uint16_t size = f.u16();
            const std::span<const std::uint8_t> nal =
                f.rest().subspan(0, std::min<std::size_t>(size, f.rest().size()));
            check_coded_size(nal, width, height);
            append_nal(stream, nal);
            f.skip(size);
        }
    }
    return length_size;
}

std::optional<YCbCrMatrix> nclx_matrix(const heif::Item& item) {
    const std::optional<heif::Nclx> nclx = heif::nclx(item);
    if (!nclx) return std::nullopt;
    if (nclx->matrix == 0 || nclx->matrix == 8)
        throw NotPlain{};  // R, G and B themselves, or YCgCo
    return ycbcr_matrix(nclx->matrix, nclx->full_range);
}

std::pair<int, int> size_of(const heif::Item& item) {
    const auto size = heif::image_size(item);
    if (!size || size->first == 0 || size->second == 0 || size->first > 65535 ||
        size->second > 65535) {
        throw NotPlain{};
    }
    return {static_cast<int>(size->first), static_cast<int>(size->second)};
}

// Whether the decoder configuration says 8-bit 4:2:0, the layout this reader converts.
bool plain_configuration(const Box& hvcC) {
    Fields f(hvcC.body);
    f.skip(16);
    const int chroma = f.u8() & 3;
    const int luma_bits = (f.u8() & 7) + 8;
    const int chroma_bits = (f.u8() & 7) + 8;
    return chroma == 1 && luma_bits == 8 && chroma_bits == 8;
}

// The grid as the file describes it (a single image is a grid of one tile), or NotPlain.
Grid grid_of(std::span<const std::uint8_t> file, const heif::Meta& meta) {
    const heif::Item& primary = *meta.item(meta.primary);
    if (primary.type != "grid" && primary.type != "hvc1") throw NotPlain{};
    // Alpha or depth joined to the picture, and crops, are libheif's to apply.
    if (meta.is_referred_to(meta.primary, "auxl") || heif::property(primary, "clap"))
        throw NotPlain{};
    std::uint64_t budget = heif::copy_budget(file.size());
    Grid grid;
    std::vector<std::uint32_t> ids;
    if (primary.type == "hvc1") {
        grid.rows = grid.columns = 1;
        std::tie(grid.width, grid.height) = size_of(primary);
        ids = {meta.primary};
    } else {
        const std::vector<std::uint8_t> description = heif::item_data(file, meta, primary, budget);
        Fields f(description);
        if (f.u8() != 0) throw NotPlain{};
        const bool wide = (f.u8() & 1) != 0;
        grid.rows = f.u8() + 1;
        grid.columns = f.u8() + 1;
        const std::uint32_t width = wide ? f.u32() : f.u16();
        const std::uint32_t height = wide ? f.u32() : f.u16();
        if (width == 0 || height == 0 || width > 65535 * 256 || height > 65535 * 256)
            throw NotPlain{};
        grid.width = static_cast<int>(width);
        grid.height = static_cast<int>(height);
        ids = meta.referenced(meta.primary, "dimg");
    }
    if (ids.size() != static_cast<std::size_t>(grid.rows) * static_cast<std::size_t>(grid.columns))
        throw NotPlain{};
    for (const std::uint32_t id : ids) {
        const heif::Item* tile = meta.item(id);
        if (tile == nullptr || tile->type != "hvc1") throw NotPlain{};
        const auto [w, h] = size_of(*tile);
        if (grid.tiles.empty()) {
            grid.tile_w = w;
            grid.tile_h = h;
        } else if (w != grid.tile_w || h != grid.tile_h) {
            throw NotPlain{};
        }
        const std::optional<Box> hvcC = heif::property(*tile, "hvcC");
        if (!hvcC || !plain_configuration(*hvcC)) throw NotPlain{};
        std::vector<std::uint8_t> stream;
        const int length_size = parameter_sets(*hvcC, stream, budget, w, h);
        const std::vector<std::uint8_t> data = heif::item_data(file, meta, *tile, budget);
        Fields units(data);
        while (!units.done()) {
            const auto size =
                static_cast<std::size_t>(units.read(static_cast<std::size_t>(length_size)));
            if (size > units.rest().size()) heif::damaged("a tile's data ends early");
            check_coded_size(units.rest().subspan(0, size), w, h);
            append_nal(stream, units.rest().subspan(0, size));
            units.skip(size);
        }
        grid.tiles.push_back(std::move(stream));
        grid.matrices.push_back(nclx_matrix(*tile));
    }
    // The tiles cover the picture, and every column and row of them shows in it.
    if (static_cast<std::int64_t>(grid.tile_w) * grid.columns < grid.width ||
        static_cast<std::int64_t>(grid.tile_h) * grid.rows < grid.height ||
        static_cast<std::int64_t>(grid.tile_w) * (grid.columns - 1) >= grid.width ||
        static_cast<std::int64_t>(grid.tile_h) * (grid.rows - 1) >= grid.height) {
        throw NotPlain{};
    }
    return grid;
}

// The tile's picture into `frame`.
void decode_tile(AVCodecContext* codec, const std::vector<std::uint8_t>& stream, AVFrame* frame) {
    switch (decoder::hevc::decode_stream(codec, stream, frame)) {
        case decoder::hevc::Decoded::picture:
            return;
        case decoder::hevc::Decoded::out_of_memory:
            throw std::bad_alloc();
        case decoder::hevc::Decoded::damaged:
        case decoder::hevc::Decoded::no_picture:
            throw std::runtime_error("heif: The HEVC stream is damaged");
    }
}

// The reduced picture, written block by block as tiles come.
struct Output {
    int width = 0;  // the picture's size over `shrink`, rounded up: a last block may be partial
    int height = 0;
    int shrink = 1;
    std::uint8_t* pixels = nullptr;  // RGB
};

// The tile's part of the output: each block of shrink x shrink pixels averaged in Y, Cb and Cr
// (chroma at half resolution, its samples covering the block), then made R, G and B.
void reduce_tile(const Grid& grid, int index, const AVFrame& frame, const YCbCrMatrix& matrix,
                 const Output& out) {
    const int x0 = (index % grid.columns) * grid.tile_w;
    const int y0 = (index / grid.columns) * grid.tile_h;
    const int x1 = std::min(x0 + grid.tile_w, grid.width);
    const int y1 = std::min(y0 + grid.tile_h, grid.height);
    const int k = out.shrink;
    for (int oy = y0 / k; oy * k < y1; ++oy) {
        const int ty0 = oy * k - y0;
        const int ty1 = std::min(oy * k + k, y1) - y0;
        std::uint8_t* row = out.pixels + (static_cast<std::size_t>(oy) * out.width + x0 / k) * 3;
        for (int ox = x0 / k; ox * k < x1; ++ox) {
            const int tx0 = ox * k - x0;
            const int tx1 = std::min(ox * k + k, x1) - x0;
            std::uint32_t y_sum = 0;
            for (int y = ty0; y < ty1; ++y) {
                const std::uint8_t* luma =
                    frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0];
                for (int x = tx0; x < tx1; ++x) y_sum += luma[x];
            }
            std::uint32_t cb_sum = 0, cr_sum = 0, chroma_count = 0;
            for (int y = ty0 / 2; y < (ty1 + 1) / 2; ++y) {
                const std::uint8_t* cb =
                    frame.data[1] + static_cast<std::ptrdiff_t>(y) * frame.linesize[1];
                const std::uint8_t* cr =
                    frame.data[2] + static_cast<std::ptrdiff_t>(y) * frame.linesize[2];
                for (int x = tx0 / 2; x < (tx1 + 1) / 2; ++x) {
                    cb_sum += cb[x];
                    cr_sum += cr[x];
                    ++chroma_count;
                }
            }
            const double count = (ty1 - ty0) * (tx1 - tx0);
            const auto rgb = rgb_of(y_sum / count, cb_sum / double(chroma_count),
                                    cr_sum / double(chroma_count), 8, matrix);
            row = std::copy(rgb.begin(), rgb.end(), row);
        }
    }
}

// Takes tiles in turn until none is left, or another thread failed.
void work(const Grid& grid, const Output& out, int codec_threads, std::atomic<int>& next,
          std::atomic<bool>& stop, std::exception_ptr& failure, bool& not_plain, std::mutex& lock) {
    try {
        // A whole image's wavefront rows on the picture's threads; the tiles of a grid on one
        // each, side by side.
        const decoder::hevc::Decoder codec = decoder::hevc::open_decoder(codec_threads);
        if (!codec) throw std::runtime_error("heif: libavcodec could not start");
        const decoder::hevc::Frame last(av_frame_alloc());
        if (!last) throw std::bad_alloc();
        for (int index = next++; index < static_cast<int>(grid.tiles.size()) && !stop;
             index = next++) {
            decode_tile(codec.get(), grid.tiles[static_cast<std::size_t>(index)], last.get());
            const AVFrame& frame = *last;
            const bool full = frame.format == AV_PIX_FMT_YUVJ420P;
            if (frame.format != AV_PIX_FMT_YUV420P && !full) throw NotPlain{};
            // Its parameter sets were checked; a frame of another size still is no tile of this
            // grid.
            if (frame.width != grid.tile_w || frame.height != grid.tile_h) {
                throw heif::Refused("a tile decodes to another size than its item declares");
            }
            // The tile's own description, else its stream's, as libheif 1.15 converts each tile.
            const std::optional<YCbCrMatrix>& own = grid.matrices[static_cast<std::size_t>(index)];
            if (!own && (frame.colorspace == AVCOL_SPC_RGB || frame.colorspace == AVCOL_SPC_YCGCO))
                throw NotPlain{};
            const YCbCrMatrix matrix = own.value_or(
                ycbcr_matrix(frame.colorspace, full || frame.color_range == AVCOL_RANGE_JPEG));
            reduce_tile(grid, index, frame, matrix, out);
        }
    } catch (const NotPlain&) {
        const std::lock_guard<std::mutex> hold(lock);
        not_plain = true;
        stop = true;
    } catch (...) {
        const std::lock_guard<std::mutex> hold(lock);
        if (!failure) failure = std::current_exception();
        stop = true;
    }
}

}  // namespace

std::optional<DecodedPicture> decode_hevc(std::span<const std::uint8_t> file, decoder::FitSize box,
                                          int threads) {
    Grid grid;
    std::optional<heif::Meta> meta;
    try {
        meta = heif::read_meta(file);
        if (!meta) return std::nullopt;
        grid = grid_of(file, *meta);
    } catch (const NotPlain&) {
        return std::nullopt;
    } catch (const heif::Refused&) {
        throw;  // not for libheif either: it would spend what was refused
    } catch (const std::runtime_error&) {
        return std::nullopt;  // libheif says what is wrong with it, in its own words
    }
    const heif::Item& primary = *meta->item(meta->primary);
    // What the picture is shown as, and the whole factor that still covers the box: it must
    // divide the tiles, so that no block straddles two.
    const bool quarter = heif::turns_a_quarter(primary);
    const int shown_w = quarter ? grid.height : grid.width;
    const int shown_h = quarter ? grid.width : grid.height;
    int shrink = 1;
    if (box.w > 0 && box.h > 0) {
        const decoder::FitSize target = decoder::fit_inside(shown_w, shown_h, box.w, box.h);
        shrink = jpeg_dct_shrink(grid.width, grid.height,
                                 quarter ? decoder::FitSize{target.h, target.w} : target);
        while (shrink > 1 && (grid.tile_w % shrink != 0 || grid.tile_h % shrink != 0)) shrink /= 2;
    }
    // libheif's figure, should the tiles be left to it after all.
    decoder::report_header(shown_w, shown_h,
                           decoder::whole_frame_bytes(grid.width, grid.height, 4, 2));

    Output out;
    out.shrink = shrink;
    out.width = (grid.width + shrink - 1) / shrink;
    out.height = (grid.height + shrink - 1) / shrink;
    const std::size_t bytes = static_cast<std::size_t>(out.width) * out.height * 3;
    CHandle<std::uint8_t, g_free> pixels(static_cast<std::uint8_t*>(g_malloc(bytes)));
    out.pixels = pixels.get();

    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    bool not_plain = false;
    std::mutex lock;
    const int helpers = std::clamp(threads, 1, static_cast<int>(grid.tiles.size())) - 1;
    const int codec_threads = grid.tiles.size() == 1 ? std::max(threads, 1) : 1;
    std::vector<std::thread> others;
    for (int t = 0; t < helpers; ++t) {
        try {
            others.emplace_back(work, std::cref(grid), std::cref(out), codec_threads,
                                std::ref(next), std::ref(stop), std::ref(failure),
                                std::ref(not_plain), std::ref(lock));
        } catch (const std::system_error&) {
            break;  // no thread to be had: the tiles are decoded on fewer
        }
    }
    work(grid, out, codec_threads, next, stop, failure, not_plain, lock);
    for (std::thread& t : others) t.join();
    if (failure) std::rethrow_exception(failure);
    if (not_plain) return std::nullopt;

    vips::VImage image =
        vips::VImage::new_from_memory_steal(pixels.release(), bytes, out.width, out.height, 3,
                                            VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return DecodedPicture{heif::transformed(image, primary), "HEIF", shown_w, shown_h};
}

}  // namespace lumaro
