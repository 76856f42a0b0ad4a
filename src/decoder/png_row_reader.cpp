#include <png.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "decoder/file_stream.h"
#include "decoder/header_report.h"
#include "decoder/row_fitter.h"
#include "decoder/row_pipe.h"
#include "decoder/row_readers.h"

namespace lumaro::decoder {

namespace {

// A palette's 256 entries of 3 bytes are the largest that libpng allocates for a chunk it
// still reads; the text and profile chunks that could ask for more are never read.
constexpr png_alloc_size_t kLargestChunkAllocation = 64 * 1024;

struct PngRead {
    FileStream* file = nullptr;
    bool warned = false;
};

[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void on_warning(png_structp png, png_const_charp) {
    static_cast<PngRead*>(png_get_error_ptr(png))->warned = true;
}

void on_read(png_structp png, png_bytep into, png_size_t size) {
    auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
    while (size > 0) {
        const std::size_t n = read->file->read(into, size);
        if (n == 0) png_error(png, "data ends before the picture does");
        into += n;
        size -= n;
    }
}

// The transformations to 8-bit grey, RGB or RGBA: those libvips's reader makes, and 16-bit
// samples cut to their high byte as libvips casts them for display. Returns the bands.
int ask_for_display_pixels(png_structp png, png_infop info) {
    const int colour = png_get_color_type(png, info);
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (transparency) png_set_tRNS_to_alpha(png);
    if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
    const bool grey = (colour & PNG_COLOR_MASK_COLOR) == 0;
    const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || transparency;
    if (grey && alpha) png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    return png_get_channels(png, info);
}

// Only the pixels, their palette and their transparency make the picture shown: every other
// chunk is passed over without being parsed or inflated (its checksum is still checked). Text above all: a file of a
// thousand compressed text chunks kept libpng inflating for 40 s before it reached the pixels.
// Nothing a chunk holds is allocated beyond what a palette needs, so no chunk can ask for more.
void skip_unused_chunks(png_structp png) {
    // A negative count: every chunk libpng knows but the header, palette, transparency, pixels
    // and end, and every chunk it does not know.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_chunk_malloc_max(png, kLargestChunkAllocation);
}

// The size in the header chunk, which the format puts first, told before libpng reads any
// other chunk: the work on the chunks before the pixels is then paid for by the size claimed.
// A size out of the format's range is left for libpng to refuse in its own words.
void report_ihdr_size(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kIhdrEnd = 8 + 8 + 8;
    if (bytes.size() < kIhdrEnd || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return;
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
               (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    };
    const std::uint32_t width = be32(16), height = be32(20);
    if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) return;
    report_header(static_cast<int>(width), static_cast<int>(height));
}

// Runs libpng over the file; false when it stopped with an error. Nothing here may own a
// resource: libpng leaves by longjmp, which must not skip a destructor.
bool decode(png_structp png, png_infop info, int box_w, int box_h, std::unique_ptr<RowFitter>& fitter,
            std::unique_ptr<RowPipe>& pipe, std::vector<std::uint8_t>& row, FitSize& size, bool& plain) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_read_info(png, info);
    size = {static_cast<int>(png_get_image_width(png, info)), static_cast<int>(png_get_image_height(png, info))};
    report_header(size.w, size.h);
    // Interlaced rows arrive in seven passes over the whole picture: libvips's reader keeps it.
    plain = png_get_interlace_type(png, info) == PNG_INTERLACE_NONE;
    if (!plain) return true;
    const int bands = ask_for_display_pixels(png, info);
    plain = bands == 1 || bands == 3 || bands == 4;
    if (!plain) return true;

    fitter = std::make_unique<RowFitter>(size.w, size.h, bands, fit_inside(size.w, size.h, box_w, box_h));
    row.resize(png_get_rowbytes(png, info));
    pipe = std::make_unique<RowPipe>(*fitter, row.size(), vips_concurrency_get() > 1);
    for (int y = 0; y < size.h; ++y) {
        png_read_row(png, row.data(), nullptr);
        pipe->push(row.data());
    }
    pipe->finish();
    // The chunks after the pixels, up to the end: a file cut there is still cut.
    png_read_end(png, nullptr);
    return true;
}

}  // namespace

std::optional<FittedPicture> fit_png_by_rows(std::span<const std::uint8_t> bytes, int fd, int box_w, int box_h) {
    report_ihdr_size(bytes);
    FileStream file(bytes, fd);
    PngRead read{&file};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, on_error, on_warning);
    if (png == nullptr) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    struct Destroy {
        png_structp& png;
        png_infop& info;
        ~Destroy() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
    } destroy{png, info};
    if (info == nullptr) return std::nullopt;
    png_set_read_fn(png, &read, on_read);
    // An ICC profile is never applied here, so whether it is a faulty sRGB one is no concern.
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    skip_unused_chunks(png);

    std::unique_ptr<RowFitter> fitter;
    std::unique_ptr<RowPipe> pipe;  // after the fitter: its thread stops before the fitter goes
    std::vector<std::uint8_t> row;
    FitSize size{};
    bool plain = false;
    if (!decode(png, info, box_w, box_h, fitter, pipe, row, size, plain) || !plain || read.warned) return std::nullopt;
    return FittedPicture{fitter->result(), size.w, size.h, "PNG"};
}

}  // namespace lumaro::decoder
