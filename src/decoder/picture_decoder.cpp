#include "decoder/picture_decoder.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "decoder/decoding_library.h"
#include "decoder/format_table.h"
#include "decoder/header_report.h"
#include "decoder/heif_reader.h"
#include "decoder/jpeg2000_reader.h"
#include "decoder/library_message.h"
#include "decoder/libtiff_readers.h"
#include "wire/protocol.h"
#include "decoder/raster_decoders.h"
#include "decoder/row_readers.h"

namespace lumaro {

using vips::VImage;
using vips::VOption;
using vips::VSource;

namespace {

// The viewer checks the size of what comes back against the same rule.
using decoder::FitSize;
using decoder::fit_inside;

std::string metadata_string(const VImage& image, const char* field) {
    return image.get_typeof(field) != 0 ? std::string(image.get_string(field)) : std::string();
}

// A short name from the loader libvips chose: "jpegload" gives "JPEG". Loaders that read
// several formats say which one they found.
std::string format_name(const VImage& image) {
    const std::string loader = metadata_string(image, "vips-loader");
    if (loader.starts_with("magickload")) {
        if (auto magick = metadata_string(image, "magick-format"); !magick.empty()) return magick;
    }
    if (loader.starts_with("heifload")) {
        return metadata_string(image, "heif-compression") == "av1" ? "AVIF" : "HEIF";
    }
    if (loader.starts_with("jp2kload")) return "JPEG2000";

    std::string name = loader.substr(0, loader.find("load"));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// HEIF may hand the thumbnail path its embedded preview instead of the picture, and the
// ImageMagick loader decodes everything on open, so its thumbnail path decodes twice.
bool thumbnail_path_suits(const std::string& loader) {
    return !loader.empty() && !loader.starts_with("heifload") && !loader.starts_with("magickload");
}

// Resamples to exactly `target` with Lanczos 3.
VImage lanczos_to(VImage image, FitSize target) {
    const double hscale = static_cast<double>(target.w) / image.width();
    const double vscale = static_cast<double>(target.h) / image.height();
    // Resampling straight alpha smears the colour of transparent pixels into the edges.
    const bool alpha = image.has_alpha();
    const VipsBandFormat format = image.format();
    if (alpha) image = image.premultiply();
    image = image.resize(
        hscale, VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (alpha) image = image.unpremultiply().cast(format);
    return image;
}

bool is_plain_colour(VipsInterpretation interpretation) {
    return interpretation == VIPS_INTERPRETATION_B_W ||
           interpretation == VIPS_INTERPRETATION_sRGB ||
           interpretation == VIPS_INTERPRETATION_RGB ||
           interpretation == VIPS_INTERPRETATION_MULTIBAND;
}

// 8-bit grey, RGB or RGBA, the layouts the view can wrap without another pass.
VImage to_display_pixels(VImage image) {
    if (image.format() != VIPS_FORMAT_UCHAR || !is_plain_colour(image.interpretation())) {
        const bool grey = image.bands() <= 2;
        try {
            image = image.colourspace(grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
        } catch (const vips::VError&) {
            // No route from an unusual interpretation; the cast below still gives 8 bits.
            vips_error_clear();
        }
    }
    if (image.format() != VIPS_FORMAT_UCHAR) {
        image = image.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
    }
    if (image.bands() == 2) {
        const VImage grey = image.extract_band(0);
        image = VImage::bandjoin({grey, grey, grey, image.extract_band(1)});
    } else if (image.bands() > 4) {
        image = image.extract_band(0, VImage::option()->set("n", 4));
    }
    return image;
}

FittedPicture fit_decoded(DecodedPicture decoded, int box_w, int box_h) {
    FittedPicture result;
    result.orig_w = decoded.image.width();
    result.orig_h = decoded.image.height();
    result.format = std::move(decoded.format);
    result.picture = decoded.image;
    if (result.orig_w > box_w || result.orig_h > box_h) {
        // libvips's reduction runs several times faster over a picture that says it is read
        // top to bottom (it then keeps the rows it needs again): 24 MP from libheif took
        // 1000 ms instead of 180 without this mark, which its own readers set.
        VImage rows = decoded.image.copy();
        rows.set("vips-sequential", 1);
        result.picture = lanczos_to(rows, fit_inside(result.orig_w, result.orig_h, box_w, box_h));
    }
    result.picture = to_display_pixels(result.picture);
    return result;
}

// By default libvips shows whatever it could decode of a damaged file; a viewer should say
// the file is damaged instead of showing a grey half as if it were the picture.
VOption* load_options() {
    return VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
}

constexpr const char* kUnknownFormat = "The file is not in a known picture format";

// The thumbnail operation of libvips 8.14 does not hand its own "fail_on" to the reader it
// opens; the reader's option string does reach it.
constexpr const char* kThumbnailLoaderOptions = "fail_on=error";

// Whether the reader libvips chose (its class name) is one that reads the format the table
// recognised. ImageMagick is libvips's only reader of BMP, ICO, PCX and TGA, and of PNM in
// memory.
bool reads_format(decoder::Reader reader, std::string_view chosen) {
    const auto is = [&](std::string_view family) { return chosen.starts_with(family); };
    switch (reader) {
        case decoder::Reader::jpeg:
            return is("VipsForeignLoadJpeg");
        case decoder::Reader::png:
            return is("VipsForeignLoadPng");
        case decoder::Reader::webp:
            return is("VipsForeignLoadWebp");
        case decoder::Reader::tiff:
            return is("VipsForeignLoadTiff");
        case decoder::Reader::jpeg2000:
            return is("VipsForeignLoadJp2k");
        case decoder::Reader::heif:
            return is("VipsForeignLoadHeif");
        case decoder::Reader::pnm:
            return is("VipsForeignLoadPpm") || is("VipsForeignLoadMagick");
        case decoder::Reader::bmp:
        case decoder::Reader::ico:
        case decoder::Reader::pcx:
        case decoder::Reader::tga:
            return is("VipsForeignLoadMagick");
    }
    return false;
}

// The file's bytes, for libvips's readers. Buffer readers where the format has one (they
// cover ImageMagick's too); memory sources only for the rest, since the HEIF reader fails
// to seek in a memory source. Neither copies the bytes.
//
// libvips would take any format it knows (PDF, SVG, FITS and ImageMagick's hundreds among
// them); only the reader of the format the table recognised in the file is let through.
class EncodedPicture {
public:
    // `format` is the reader the table chose; none for ImageMagick asked directly, which
    // recognises the format itself.
    EncodedPicture(std::span<const std::uint8_t> bytes, std::optional<decoder::Reader> format, int fd = -1)
        : bytes_(bytes), format_(format), blob_(vips_blob_new(nullptr, bytes.data(), bytes.size())) {
        as_buffer_ = vips_foreign_find_load_buffer(bytes.data(), bytes.size()) != nullptr;
        vips_error_clear();
        if (fd >= 0 && streams_from_descriptor(bytes)) fd_ = fd;
    }
    ~EncodedPicture() { vips_area_unref(reinterpret_cast<VipsArea*>(blob_)); }
    EncodedPicture(const EncodedPicture&) = delete;
    EncodedPicture& operator=(const EncodedPicture&) = delete;

    // Opened by the reader of its format, never by whichever reader libvips would pick.
    VImage open() const {
        using decoder::Reader;
        switch (format_.value_or(Reader::bmp)) {
            case Reader::jpeg:
                return jpeg(load_options());
            case Reader::png:
                return fd_ >= 0 ? VImage::pngload_source(source(), load_options())
                                : VImage::pngload_buffer(blob_, load_options());
            case Reader::webp:
                return fd_ >= 0 ? VImage::webpload_source(source(), load_options())
                                : VImage::webpload_buffer(blob_, load_options());
            case Reader::tiff:
                return VImage::tiffload_buffer(blob_, load_options());
            case Reader::jpeg2000:
                return VImage::jp2kload_buffer(blob_, load_options());
            case Reader::heif:
                return VImage::heifload_buffer(blob_, load_options());
            case Reader::pnm:  // plain (text) PNM: libvips 8.14's own reader ignores the maximum value
            case Reader::bmp:
            case Reader::ico:
            case Reader::pcx:
            case Reader::tga:
                return VImage::magickload_buffer(blob_, load_options());
        }
        throw vips::VError(kUnknownFormat);
    }
    // Whether libvips's thumbnail, which picks its reader by itself, would pick this format's.
    bool thumbnail_reads_format() const {
        const char* chosen = as_buffer_ && fd_ < 0 ? vips_foreign_find_load_buffer(bytes_.data(), bytes_.size())
                                                   : vips_foreign_find_load_source(source().get_source());
        vips_error_clear();
        return format_ && chosen != nullptr && reads_format(*format_, chosen);
    }
    VImage thumbnail(int box_w, VOption* options) const {
        options->set("option_string", kThumbnailLoaderOptions);
        return as_buffer_ && fd_ < 0 ? VImage::thumbnail_buffer(blob_, box_w, options)
                                     : VImage::thumbnail_source(source(), box_w, options);
    }
    // ImageMagick reads layouts that libvips's own TIFF reader refuses (2 to 14-bit and
    // half-float samples, tiled planes). It is asked for the first page only.
    VImage magick() const {
        return VImage::magickload_buffer(
            blob_, VImage::option()->set("n", 1)->set("page", 0)->set("fail_on", VIPS_FAIL_ON_ERROR));
    }
    VImage jpeg(VOption* options) const {
        return as_buffer_ && fd_ < 0 ? VImage::jpegload_buffer(blob_, options)
                                     : VImage::jpegload_source(source(), options);
    }

private:
    // A source of its own each time, read from the start.
    VSource source() const {
        if (fd_ < 0) return VSource::new_from_memory(bytes_.data(), bytes_.size());
        lseek(fd_, 0, SEEK_SET);
        return VSource::new_from_descriptor(fd_);
    }

    std::span<const std::uint8_t> bytes_;
    std::optional<decoder::Reader> format_;
    VipsBlob* blob_;
    bool as_buffer_ = false;
    int fd_ = -1;
};

// What libvips 8.14 says when a file is sound but laid out in a way that its reader does not
// handle. Any other failure is the file's own: the next reader would only guess at damaged
// data (ImageMagick shows some broken TIFFs as black pictures) and must not be asked.
bool libvips_refuses_layout(std::string_view message) {
    for (std::string_view refusal : {"tiff2vips: samples_per_pixel not a whole number of bytes",
                                     "tiff2vips: unsupported tiff image type",
                                     "tiff2vips: tiled separate planes not supported",
                                     "tiff2vips: subsampled images not supported",
                                     "tiff2vips: samples out of range",
                                     ": components differ in geometry",
                                     ": components differ in precision"}) {
        if (message.find(refusal) != std::string_view::npos) return true;
    }
    return false;
}

// When libvips refuses a sound file's layout, the next readers that know the format:
// ImageMagick, then libtiff itself for TIFF (libtiff alone for 24-bit samples); OpenJPEG
// itself for JPEG 2000.
std::optional<DecodedPicture> read_with_next_reader(std::span<const std::uint8_t> bytes) {
    const decoder::FormatRow* row = decoder::sniff_format(bytes);
    if (row != nullptr && row->reader == decoder::Reader::tiff) {
        // ImageMagick 6 misplaces samples of 24 bits towards the end of the picture.
        if (tiff_sample_bits(bytes) == 24) return decode_tiff_24bit(bytes);
        try {
            const VImage image = EncodedPicture(bytes, std::nullopt).magick().copy_memory();
            return DecodedPicture{image, format_name(image)};
        } catch (const vips::VError&) {
            vips_error_clear();
            // ImageMagick 6 leaves subsampled YCbCr in a colour space that libvips cannot take.
            return decode_tiff_rgba(bytes);
        }
    }
    if (row != nullptr && row->reader == decoder::Reader::jpeg2000) return decode_jpeg2000(bytes);
    return std::nullopt;
}

int page_count(const VImage& image) {
    return image.get_typeof(VIPS_META_N_PAGES) != 0 ? image.get_int(VIPS_META_N_PAGES) : 1;
}

// libvips's threads for the scope of one evaluation: one.
class OneReadingThread {
public:
    OneReadingThread() : saved_(vips_concurrency_get()) { vips_concurrency_set(1); }
    ~OneReadingThread() { vips_concurrency_set(saved_); }
    OneReadingThread(const OneReadingThread&) = delete;
    OneReadingThread& operator=(const OneReadingThread&) = delete;

private:
    int saved_;
};

// What libvips's reader holds for the picture: nothing much for the readers that hand their
// rows or tiles on as they go (JPEG, PNG, TIFF); the whole frame for the others.
std::uint64_t whole_frame_need(const VImage& opened, const std::string& loader) {
    for (const char* by_rows : {"jpegload", "pngload", "tiffload"}) {
        if (loader.starts_with(by_rows)) return 0;
    }
    return decoder::whole_frame_bytes(opened.width(), opened.height(), opened.bands(),
                                      static_cast<int>(vips_format_sizeof(opened.format())));
}

bool own_raster_reader(decoder::Reader reader) {
    using decoder::Reader;
    return reader == Reader::bmp || reader == Reader::ico || reader == Reader::pcx || reader == Reader::pnm ||
           reader == Reader::tga;
}

FittedPicture decode_and_fit(std::span<const std::uint8_t> bytes, int fd, int box_w, int box_h,
                             RowReaders row_readers) {
    const decoder::FormatRow* row = decoder::sniff_format(bytes);
    if (row == nullptr) throw vips::VError(kUnknownFormat);
    if (row_readers == RowReaders::use && row->reader == decoder::Reader::jpeg) {
        if (auto fitted = decoder::fit_jpeg_by_rows(bytes, fd, box_w, box_h)) return std::move(*fitted);
    }
    if (row_readers == RowReaders::use && row->reader == decoder::Reader::png) {
        if (auto fitted = decoder::fit_png_by_rows(bytes, fd, box_w, box_h)) return std::move(*fitted);
    }
    // libheif directly: libvips's HEIF reader is a thin layer over it that refuses rotated,
    // mirrored and cropped images.
    if (row->reader == decoder::Reader::heif) return fit_decoded(decode_heif(bytes), box_w, box_h);
    // libvips 8.14 refuses half-float TIFF, and the next reader scales it; 8.16 reads it but
    // keeps its samples of 0 to 1, which show black. It goes to the next reader on both.
    if (row->reader == decoder::Reader::tiff && tiff_has_half_float_samples(bytes)) {
        if (auto next = read_with_next_reader(bytes)) return fit_decoded(std::move(*next), box_w, box_h);
    }
    // Neither libvips nor ImageMagick reads 64-bit floating-point samples; libtiff hands them over.
    if (row->reader == decoder::Reader::tiff && tiff_has_double_samples(bytes)) {
        return fit_decoded(decode_tiff_double(bytes), box_w, box_h);
    }
    // libvips requires a photometric interpretation; libtiff's RGBA interface gives a file
    // without one the grey or RGB its samples say.
    if (row->reader == decoder::Reader::tiff && tiff_lacks_photometric(bytes)) {
        return fit_decoded(decode_tiff_rgba(bytes), box_w, box_h);
    }
    // libvips 8.14 ends the process on a JPEG 2000 palette image.
    // Neither reads a JP2 file without its header box; OpenJPEG reads its codestream.
    if (row->reader == decoder::Reader::jpeg2000 && (jpeg2000_has_palette(bytes) || jpeg2000_lacks_header(bytes))) {
        return fit_decoded(decode_jpeg2000(bytes), box_w, box_h);
    }

    // A file our own readers reject still gets libvips's (ImageMagick's) chance; only when
    // that fails too does the user see why ours gave up, which is the more precise story.
    std::string raster_error;
    if (own_raster_reader(row->reader)) {
        try {
            if (auto decoded = decode_raster(bytes)) return fit_decoded(std::move(*decoded), box_w, box_h);
        } catch (const decoder::ImplausibleSize&) {
            throw;
        } catch (const std::exception& e) {
            raster_error = e.what();
        }
    }

    VImage opened;
    std::optional<EncodedPicture> encoded;
    try {
        encoded.emplace(bytes, row->reader, fd);
        opened = encoded->open();
    } catch (const vips::VError&) {
        if (raster_error.empty()) throw;
        vips_error_clear();
        throw vips::VError(raster_error);
    }
    const std::string loader = metadata_string(opened, "vips-loader");
    decoder::report_header(opened.width(), opened.height(), whole_frame_need(opened, loader));
    FittedPicture result;
    result.orig_w = opened.width();
    result.orig_h = opened.height();
    result.format = format_name(opened);

    const FitSize target = fit_inside(opened.width(), opened.height(), box_w, box_h);
    VImage fitted;
    if (opened.width() <= box_w && opened.height() <= box_h) {
        fitted = opened;
    } else if (loader.starts_with("jpegload")) {
        const VImage scaled = encoded->jpeg(
            load_options()->set("shrink", decoder::jpeg_dct_shrink(opened.width(), opened.height(), target)));
        fitted = lanczos_to(scaled, target);
    } else if (thumbnail_path_suits(loader) && !(loader.starts_with("tiffload") && page_count(opened) > 1) &&
               encoded->thumbnail_reads_format()) {
        // Reopens with the loader's own reduction (DCT scaling, reduced resolution levels),
        // then Lanczos for the rest. A picture already inside the box never gets here, so
        // the thumbnail never enlarges. Not for a TIFF of several pages: the thumbnail takes
        // pages that halve in size for a pyramid and fits from a smaller one, which may hold
        // another picture.
        fitted = encoded->thumbnail(
            box_w,
            VImage::option()
                ->set("height", box_h)
                ->set("no_rotate", true)
                ->set("fail_on", VIPS_FAIL_ON_ERROR));
    } else {
        fitted = lanczos_to(opened, target);
    }
    if (loader.starts_with("jpegload") || loader.starts_with("pngload")) {
        // A JPEG or PNG reaches libvips's reader only when libjpeg or libpng had something to
        // say about it: a file cut short, a warning, a layout of its own. Read by two threads,
        // whether the library reaches the damage (and libvips refuses the file) depends on how
        // far the threads read ahead: the same file was refused or shown as whole from one run
        // to the next. One thread reads it the same way every time.
        const OneReadingThread one;
        fitted = fitted.copy_memory();
    }
    result.picture = to_display_pixels(fitted);
    return result;
}

}  // namespace

bool streams_from_descriptor(std::span<const std::uint8_t> head) {
    // Not TIFF: through a source, libvips 8.14 takes a truncated TIFF for an unknown format
    // instead of saying what libtiff found.
    const decoder::FormatRow* row = decoder::sniff_format(head);
    return row != nullptr && (row->reader == decoder::Reader::jpeg || row->reader == decoder::Reader::png ||
                              row->reader == decoder::Reader::webp);
}

FittedPicture fit_picture(std::span<const std::uint8_t> bytes, int box_w, int box_h) {
    return fit_picture(bytes, -1, box_w, box_h);
}

FittedPicture fit_picture(std::span<const std::uint8_t> bytes, int fd, int box_w, int box_h,
                          RowReaders row_readers) {
    decoder::start_decoding_library();
    // Decoded here rather than where the caller writes it: libvips finds many a refusal and
    // all damage only while decoding, and both must reach the handling below.
    const auto computed = [](FittedPicture fitted) {
        fitted.picture = fitted.picture.copy_memory();
        return fitted;
    };
    try {
        try {
            return computed(decode_and_fit(bytes, fd, box_w, box_h, row_readers));
        } catch (const vips::VError& e) {
            // The message of the reader that knew the format stands, whatever a later one says.
            const std::string first = e.what();
            vips_error_clear();
            if (!libvips_refuses_layout(first)) throw vips::VError(first);
            try {
                if (auto next = read_with_next_reader(bytes)) {
                    return computed(fit_decoded(std::move(*next), box_w, box_h));
                }
            } catch (const std::exception&) {
                vips_error_clear();
            }
            throw vips::VError(first);
        }
    } catch (const vips::VError& e) {
        std::string message = decoder::library_message(e.what());
        vips_error_clear();
        throw vips::VError(message);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(decoder::library_message(e.what()));
    }
}

}  // namespace lumaro
