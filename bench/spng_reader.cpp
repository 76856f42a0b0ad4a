#include "spng_reader.h"

#include <glib-object.h>
#include <spng.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace lumaro::bench {

using vips::VImage;

namespace {

// What went wrong, after "PNG: ".
std::string png_fault(int error) {
    if (error == SPNG_IO_EOF || error == SPNG_EOF) return "data ends before the picture does";
    if (error == SPNG_IO_ERROR) return "the file could not be read";
    return spng_strerror(error);
}

[[noreturn]] void fail(int error) { throw std::runtime_error("PNG: " + png_fault(error)); }

// The decoding state of one picture: it lives as long as the picture that reads from it.
struct PngRows {
    spng_ctx* ctx = spng_ctx_new(0);
    int fd = -1;
    off_t offset = 0;  // of the next byte to read through `fd`
    int height = 0;
    std::size_t row_bytes = 0;
    int next_row = 0;
    int error = 0;  // once set, every later request fails with it

    PngRows() = default;
    PngRows(const PngRows&) = delete;
    PngRows& operator=(const PngRows&) = delete;
    ~PngRows() { spng_ctx_free(ctx); }
};

// Reads through the descriptor at our own offset, so that nothing depends on where its file
// position is left.
int read_descriptor(spng_ctx*, void* user, void* destination, std::size_t length) {
    auto* rows = static_cast<PngRows*>(user);
    auto* out = static_cast<char*>(destination);
    while (length > 0) {
        const ssize_t got = pread(rows->fd, out, length, rows->offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return SPNG_IO_ERROR;
        if (got == 0) return SPNG_IO_EOF;
        out += got;
        length -= static_cast<std::size_t>(got);
        rows->offset += got;
    }
    return 0;
}

// After the image, the chunks that follow it up to the end chunk: libpng reads them too, so a
// file cut short anywhere is refused.
int read_to_end(spng_ctx* ctx) { return spng_decode_chunks(ctx); }

// libvips asks for rows in order, whole rows (the picture is behind a sequential cache), each
// once; the rows are decoded straight into the region it hands over.
int generate_rows(VipsRegion* region, void*, void* state, void*, gboolean*) {
    auto* rows = static_cast<PngRows*>(state);
    const VipsRect& wanted = region->valid;
    if (rows->error == 0 && (wanted.left != 0 || wanted.width != region->im->Xsize)) {
        rows->error = SPNG_EINTERNAL;
    }
    for (int y = wanted.top; y < VIPS_RECT_BOTTOM(&wanted) && rows->error == 0; ++y) {
        if (y != rows->next_row) {
            rows->error = SPNG_EINTERNAL;
            break;
        }
        const int decoded =
            spng_decode_row(rows->ctx, VIPS_REGION_ADDR(region, 0, y), rows->row_bytes);
        ++rows->next_row;
        // The last row answers "end of image"; any other answer is damage.
        if (decoded == SPNG_EOI && rows->next_row == rows->height) {
            rows->error = read_to_end(rows->ctx);
        } else if (decoded != 0) {
            rows->error = decoded;
        }
    }
    if (rows->error != 0) {
        vips_error("PNG", "%s", png_fault(rows->error).c_str());
        return -1;
    }
    return 0;
}

struct Layout {
    int format;  // spng's output format
    int flags;
    int bands;
    bool deep;  // 16 bits a sample
};

// What the rows become: as stored where the view can take it, palettes and transparency
// chunks expanded, grey below 8 bits scaled to 8.
Layout layout_of(spng_ctx* ctx, const spng_ihdr& header) {
    // Reads the chunks before the image: the first damage may show here.
    spng_trns transparency{};
    const int found = spng_get_trns(ctx, &transparency);
    if (found != 0 && found != SPNG_ECHUNKAVAIL) fail(found);
    const bool trns = found == 0;
    const bool deep = header.bit_depth == 16;
    switch (header.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
            if (trns) {
                return deep ? Layout{SPNG_FMT_GA16, SPNG_DECODE_TRNS, 2, true}
                            : Layout{SPNG_FMT_GA8, SPNG_DECODE_TRNS, 2, false};
            }
            return deep ? Layout{SPNG_FMT_PNG, 0, 1, true} : Layout{SPNG_FMT_G8, 0, 1, false};
        case SPNG_COLOR_TYPE_TRUECOLOR:
            if (trns) {
                return deep ? Layout{SPNG_FMT_RGBA16, SPNG_DECODE_TRNS, 4, true}
                            : Layout{SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, 4, false};
            }
            return Layout{SPNG_FMT_PNG, 0, 3, deep};
        case SPNG_COLOR_TYPE_INDEXED:
            return trns ? Layout{SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, 4, false}
                        : Layout{SPNG_FMT_RGB8, 0, 3, false};
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            return Layout{SPNG_FMT_PNG, 0, 2, deep};
        default:  // SPNG_COLOR_TYPE_TRUECOLOR_ALPHA; spng refuses any other
            return Layout{SPNG_FMT_PNG, 0, 4, deep};
    }
}

}  // namespace

VImage decode_png_with_spng(std::span<const std::uint8_t> file, int fd) {
    auto rows = std::make_unique<PngRows>();
    if (rows->ctx == nullptr) throw std::bad_alloc();
    spng_ctx* ctx = rows->ctx;
    // What libpng allows: no side longer than libvips takes, and at most 8 MB of metadata in
    // one chunk, 64 MB in all, so that a compressed text chunk cannot unfold into gigabytes.
    spng_set_image_limits(ctx, VIPS_MAX_COORD, VIPS_MAX_COORD);
    spng_set_chunk_limits(ctx, std::size_t{8} << 20, std::size_t{64} << 20);
    if (fd >= 0) {
        rows->fd = fd;
        spng_set_png_stream(ctx, read_descriptor, rows.get());
    } else {
        spng_set_png_buffer(ctx, file.data(), file.size());
    }

    spng_ihdr header{};
    if (const int error = spng_get_ihdr(ctx, &header)) fail(error);
    const Layout layout = layout_of(ctx, header);
    std::size_t size = 0;
    if (const int error = spng_decoded_image_size(ctx, layout.format, &size)) fail(error);
    const int width = static_cast<int>(header.width);
    const int height = static_cast<int>(header.height);
    const VipsBandFormat sample = layout.deep ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR;
    const VipsInterpretation interpretation =
        layout.bands <= 2 ? (layout.deep ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                          : (layout.deep ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);

    if (header.interlace_method != SPNG_INTERLACE_NONE) {
        // Rows of an interlaced picture arrive in seven passes over the whole picture.
        auto* pixels = static_cast<std::uint8_t*>(g_try_malloc(size));
        if (pixels == nullptr) throw std::bad_alloc();
        int error = spng_decode_image(ctx, pixels, size, layout.format, layout.flags);
        if (error == 0) error = read_to_end(ctx);
        if (error != 0) {
            g_free(pixels);
            fail(error);
        }
        VImage image =
            VImage::new_from_memory_steal(pixels, size, width, height, layout.bands, sample);
        return image.copy(VImage::option()->set("interpretation", interpretation));
    }

    if (const int error = spng_decode_image(ctx, nullptr, 0, layout.format,
                                            layout.flags | SPNG_DECODE_PROGRESSIVE)) {
        fail(error);
    }
    rows->height = height;
    rows->row_bytes = size / header.height;

    VipsImage* generated = vips_image_new();
    vips_image_init_fields(generated, width, height, layout.bands, sample, VIPS_CODING_NONE,
                           interpretation, 1.0, 1.0);
    if (vips_image_pipelinev(generated, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0) {
        g_object_unref(generated);
        throw vips::VError();
    }
    PngRows* state = rows.release();
    g_object_set_data_full(
        G_OBJECT(generated), "lumaro-png-rows", state,
        +[](gpointer data) { delete static_cast<PngRows*>(data); });
    if (vips_image_generate(generated, nullptr, generate_rows, nullptr, state, nullptr) != 0) {
        g_object_unref(generated);
        throw vips::VError();
    }
    const VImage image(generated);  // takes our reference
    return image.sequential();
}

}  // namespace lumaro::bench
