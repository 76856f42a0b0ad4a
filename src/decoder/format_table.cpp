#include "decoder/format_table.h"

#include <QByteArray>
#include <QImageReader>
#include <libheif/heif.h>
#include <vips/vips8>

#include <algorithm>

#include "decoder/heif_reader.h"
#include "decoder/jpeg2000_reader.h"
#include "decoder/pcx_reader.h"
#include "decoder/raster_decoders.h"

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

// TGA's header is a weak signature: it is tried last, after every format that has a real one.
constexpr FormatRow kTable[] = {
    {{".avif"}, "AVIF", Reader::heif, looks_like_avif},
    {{".heic"}, "HEIF", Reader::heif, looks_like_heif},
    {{".jpg", ".jpeg", ".jfif"}, "JPEG", Reader::jpeg, is_jpeg},
    {{".jp2"}, "JPEG2000", Reader::jpeg2000, looks_like_jpeg2000},
    {{".png"}, "PNG", Reader::png, is_png},
    {{".webp"}, "WEBP", Reader::webp, is_webp},
    {{".tif", ".tiff"}, "TIFF", Reader::tiff, is_tiff},
    {{".bmp"}, "BMP", Reader::bmp, is_bmp},
    {{".ico"}, "ICO", Reader::ico, is_ico},
    {{".pcx"}, "PCX", Reader::pcx, looks_like_pcx},
    {{".ppm"}, "PPM", Reader::pnm, is_pnm},
    {{".tga"}, "TGA", Reader::tga, looks_like_tga},
};

bool vips_loader(const char* nickname) {
    const GType type = vips_type_find("VipsOperation", nickname);
    if (type == 0) return false;
    const auto* operation = static_cast<VipsOperationClass*>(g_type_class_ref(type));
    const bool blocked = (operation->flags & VIPS_OPERATION_BLOCKED) != 0;
    g_type_class_unref(const_cast<VipsOperationClass*>(operation));
    return !blocked;
}

}  // namespace

std::span<const FormatRow> format_table() { return kTable; }

const FormatRow* sniff_format(std::span<const std::uint8_t> file) {
    for (const FormatRow& row : kTable) {
        if (row.sniff(file)) return &row;
    }
    return nullptr;
}

bool reader_available(Reader reader) {
    switch (reader) {
        case Reader::heif:
            return true;  // which compressions it has is asked per row below
        case Reader::jpeg:
            return vips_loader("jpegload_source");
        case Reader::png:
            return vips_loader("pngload_source");
        case Reader::webp:
            return vips_loader("webpload_source");
        case Reader::tiff:
            return vips_loader("tiffload_buffer");
        case Reader::ico:
            return QImageReader::supportedImageFormats().contains(QByteArrayLiteral("ico"));
        case Reader::jpeg2000:  // OpenJPEG is linked in
        case Reader::bmp:       // stb and Qt's own reader
        case Reader::pcx:       // the decoder's own readers
        case Reader::pnm:
        case Reader::tga:
            return true;
    }
    return false;
}

std::string readable_extensions() {
    // Newer libheif finds its codecs as plugins here; older has them built in.
    heif_init(nullptr);
    std::string list;
    for (const FormatRow& row : kTable) {
        bool available = reader_available(row.reader);
        // HEIF is a container: whether its pictures can be read depends on the codecs that
        // libheif finds (plugins, in newer libheif).
        if (row.reader == Reader::heif) {
            available = heif_have_decoder_for_format(row.name == "AVIF" ? heif_compression_AV1 : heif_compression_HEVC) != 0;
        }
        if (!available) continue;
        for (std::string_view extension : row.extensions) {
            if (extension.empty()) continue;
            if (!list.empty()) list += ' ';
            list += extension;
        }
    }
    return list;
}

}  // namespace lumaro::decoder
