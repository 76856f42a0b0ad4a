#include "decoder/format_table.h"

#include <QByteArray>
#include <QImageReader>
#include <libheif/heif.h>
#include <vips/vips8>

#include <algorithm>

#include "decoder/heif_reader.h"
#include "decoder/jpeg2000_reader.h"
#include "decoder/libtiff_readers.h"
#include "decoder/libvips_readers.h"
#include "decoder/pcx_reader.h"
#include "decoder/raster_decoders.h"
#include "decoder/row_readers.h"

namespace lumaro::decoder {

namespace {

bool starts_with(std::span<const std::uint8_t> head, std::initializer_list<std::uint8_t> signature,
                 std::size_t at = 0) {
    return head.size() >= at + signature.size() &&
           std::equal(signature.begin(), signature.end(), head.begin() + static_cast<std::ptrdiff_t>(at));
}

// The start-of-image marker, as libjpeg itself asks; it skips stray bytes before the next one.
bool is_jpeg(std::span<const std::uint8_t> h) { return starts_with(h, {0xFF, 0xD8}); }
bool is_png(std::span<const std::uint8_t> h) { return starts_with(h, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}); }
bool is_webp(std::span<const std::uint8_t> h) {
    return starts_with(h, {'R', 'I', 'F', 'F'}) && starts_with(h, {'W', 'E', 'B', 'P'}, 8);
}
// Classic and big TIFF, either byte order.
bool is_tiff(std::span<const std::uint8_t> h) {
    return starts_with(h, {'I', 'I', 42, 0}) || starts_with(h, {'M', 'M', 0, 42}) ||
           starts_with(h, {'I', 'I', 43, 0}) || starts_with(h, {'M', 'M', 0, 43});
}
// A bitmap, or an OS/2 array of bitmaps.
bool is_bmp(std::span<const std::uint8_t> h) { return starts_with(h, {'B', 'M'}) || starts_with(h, {'B', 'A'}); }
bool is_ico(std::span<const std::uint8_t> h) { return starts_with(h, {0, 0, 1, 0}); }
// P1 to P6, then white space: the plain and binary bitmaps, grey maps and pixel maps.
bool is_pnm(std::span<const std::uint8_t> h) {
    return h.size() >= 3 && h[0] == 'P' && h[1] >= '1' && h[1] <= '6' &&
           (h[2] == ' ' || h[2] == '\t' || h[2] == '\n' || h[2] == '\r' || h[2] == '#');
}

bool vips_loader(const char* nickname) {
    const GType type = vips_type_find("VipsOperation", nickname);
    if (type == 0) return false;
    const auto* operation = static_cast<VipsOperationClass*>(g_type_class_ref(type));
    const bool blocked = (operation->flags & VIPS_OPERATION_BLOCKED) != 0;
    g_type_class_unref(const_cast<VipsOperationClass*>(operation));
    return !blocked;
}

// Which readers this stack has.
bool always() { return true; }
bool libvips_jpeg() { return vips_loader("jpegload_source"); }
bool libvips_png() { return vips_loader("pngload_source"); }
bool libvips_webp() { return vips_loader("webpload_source"); }
bool libvips_tiff() { return vips_loader("tiffload_buffer"); }
bool qt_ico() { return QImageReader::supportedImageFormats().contains(QByteArrayLiteral("ico")); }
// HEIF is a container: whether its pictures can be read depends on the codecs libheif finds
// (plugins, in newer libheif, which it finds once initialised).
bool libheif_has(heif_compression_format compression) {
    heif_init(nullptr);
    return heif_have_decoder_for_format(compression) != 0;
}
bool libheif_av1() { return libheif_has(heif_compression_AV1); }
bool libheif_hevc() { return libheif_has(heif_compression_HEVC); }

// A reader that decodes the whole resolution, whatever the box.
template <auto Reader>
std::optional<DecodedPicture> whole(std::span<const std::uint8_t> bytes, FitSize /*box*/) {
    return Reader(bytes);
}

// libheif directly: libvips's HEIF reader is a thin layer over it that refuses rotated,
// mirrored and cropped images.
std::optional<DecodedPicture> read_heif(std::span<const std::uint8_t> bytes, FitSize box) {
    return decode_heif(bytes, box);
}

// OpenJPEG directly, for every JPEG 2000 file: libvips 8.14 ends the process on a palette
// image, neither reads a JP2 file without its header box, and libvips's reader showed a
// damaged file whole in one decoder in five that had read a picture before, where OpenJPEG
// itself refuses it every time.
std::optional<DecodedPicture> read_jpeg2000(std::span<const std::uint8_t> bytes, FitSize box) {
    return decode_jpeg2000(bytes, box);
}

// ImageMagick reads layouts that libvips's own TIFF reader refuses (2 to 14-bit and
// half-float samples, tiled planes); then libtiff itself (libtiff alone for 24-bit samples).
std::optional<DecodedPicture> read_tiff_elsewhere(std::span<const std::uint8_t> bytes, FitSize /*box*/) {
    // ImageMagick 6 misplaces samples of 24 bits towards the end of the picture.
    if (tiff_sample_bits(bytes) == 24) return decode_tiff_24bit(bytes);
    try {
        return DecodedPicture{read_first_page_with_imagemagick(bytes), {}};
    } catch (const vips::VError&) {
        vips_error_clear();
        // ImageMagick 6 leaves subsampled YCbCr in a colour space that libvips cannot take.
        return decode_tiff_rgba(bytes);
    }
}
std::optional<DecodedPicture> read_tiff_layouts(std::span<const std::uint8_t> bytes, FitSize box) {
    // libvips 8.14 refuses half-float TIFF, and the next reader scales it; 8.16 reads it but
    // keeps its samples of 0 to 1, which show black. It goes to the next reader on both.
    if (tiff_has_half_float_samples(bytes)) return read_tiff_elsewhere(bytes, box);
    // Neither libvips nor ImageMagick reads 64-bit samples, and libvips shows 32-bit
    // floating-point ones black; libtiff hands them over.
    if (tiff_has_wide_samples_read_here(bytes)) return decode_tiff_wide_samples(bytes);
    // libvips requires a photometric interpretation; libtiff's RGBA interface gives a file
    // without one the grey or RGB its samples say.
    if (tiff_lacks_photometric(bytes)) return decode_tiff_rgba(bytes);
    return std::nullopt;
}

constexpr std::string_view kMagick = "VipsForeignLoadMagick";

// TGA's header is a weak signature: it is tried last, after every format that has a real one.
// ImageMagick is libvips's only reader of BMP, ICO, PCX and TGA, and of plain (text) PNM:
// libvips 8.14's own reader of it ignores the maximum value.
constexpr FormatRow kTable[] = {
    {.extensions = {".avif"}, .name = "AVIF", .sniff = looks_like_avif, .available = libheif_av1, .own = read_heif},
    {.extensions = {".heic"}, .name = "HEIF", .sniff = looks_like_heif, .available = libheif_hevc, .own = read_heif},
    {.extensions = {".jpg", ".jpeg", ".jfif"}, .name = "JPEG", .sniff = is_jpeg, .available = libvips_jpeg,
     .by_rows = fit_jpeg_by_rows, .libvips_loader = "jpegload", .streams = true,
     .libvips_readers = {"VipsForeignLoadJpeg"}},
    {.extensions = {".jp2"}, .name = "JPEG2000", .sniff = looks_like_jpeg2000, .available = always,
     .own = read_jpeg2000},
    {.extensions = {".png"}, .name = "PNG", .sniff = is_png, .available = libvips_png, .by_rows = fit_png_by_rows,
     .libvips_loader = "pngload", .streams = true, .libvips_readers = {"VipsForeignLoadPng"}},
    {.extensions = {".webp"}, .name = "WEBP", .sniff = is_webp, .available = libvips_webp,
     .libvips_loader = "webpload", .streams = true, .libvips_readers = {"VipsForeignLoadWebp"}},
    {.extensions = {".tif", ".tiff"}, .name = "TIFF", .sniff = is_tiff, .available = libvips_tiff,
     .own = read_tiff_layouts, .libvips_loader = "tiffload", .libvips_readers = {"VipsForeignLoadTiff"},
     .after_refusal = read_tiff_elsewhere},
    {.extensions = {".bmp"}, .name = "BMP", .sniff = is_bmp, .available = always, .own = whole<decode_bmp>,
     .own_failure = OwnFailure::ask_libvips, .libvips_loader = "magickload", .libvips_readers = {kMagick}},
    {.extensions = {".ico"}, .name = "ICO", .sniff = is_ico, .available = qt_ico, .own = whole<decode_ico>,
     .own_failure = OwnFailure::ask_libvips, .libvips_loader = "magickload", .libvips_readers = {kMagick}},
    {.extensions = {".pcx"}, .name = "PCX", .sniff = looks_like_pcx, .available = always, .own = whole<decode_pcx>,
     .own_failure = OwnFailure::ask_libvips, .libvips_loader = "magickload", .libvips_readers = {kMagick}},
    {.extensions = {".ppm"}, .name = "PPM", .sniff = is_pnm, .available = always, .own = whole<decode_pnm>,
     .own_failure = OwnFailure::ask_libvips, .libvips_loader = "magickload",
     .libvips_readers = {"VipsForeignLoadPpm", kMagick}},
    {.extensions = {".tga"}, .name = "TGA", .sniff = looks_like_tga, .available = always, .own = whole<decode_tga>,
     .own_failure = OwnFailure::ask_libvips, .libvips_loader = "magickload", .libvips_readers = {kMagick}},
};

}  // namespace

std::span<const FormatRow> format_table() { return kTable; }

const FormatRow* sniff_format(std::span<const std::uint8_t> file) {
    for (const FormatRow& row : kTable) {
        if (row.sniff(file)) return &row;
    }
    return nullptr;
}

std::string readable_extensions() {
    std::string list;
    for (const FormatRow& row : kTable) {
        if (!row.available()) continue;
        for (std::string_view extension : row.extensions) {
            if (extension.empty()) continue;
            if (!list.empty()) list += ' ';
            list += extension;
        }
    }
    return list;
}

}  // namespace lumaro::decoder
