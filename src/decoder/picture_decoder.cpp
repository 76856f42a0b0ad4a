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
#include "decoder/library_message.h"
#include "decoder/libvips_readers.h"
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

    std::string name = loader.substr(0, loader.find("load"));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// The ImageMagick loader decodes everything on open, so its thumbnail path decodes twice.
bool thumbnail_path_suits(const std::string& loader) {
    return !loader.empty() && !loader.starts_with("magickload");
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
    result.orig_w = decoded.orig_w > 0 ? decoded.orig_w : decoded.image.width();
    result.orig_h = decoded.orig_h > 0 ? decoded.orig_h : decoded.image.height();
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

// A picture our own reader read goes by its row's name.
std::optional<DecodedPicture> named(std::optional<DecodedPicture> decoded, const decoder::FormatRow& row) {
    if (decoded && decoded->format.empty()) decoded->format = row.name;
    return decoded;
}

constexpr const char* kUnknownFormat = "The file is not in a known picture format";

// What libvips 8.14 says when a file is sound but laid out in a way that its reader does not
// handle. Any other failure is the file's own: the next reader would only guess at damaged
// data (ImageMagick shows some broken TIFFs as black pictures) and must not be asked.
bool libvips_refuses_layout(std::string_view message) {
    for (std::string_view refusal : {"tiff2vips: samples_per_pixel not a whole number of bytes",
                                     "tiff2vips: unsupported tiff image type",
                                     "tiff2vips: tiled separate planes not supported",
                                     "tiff2vips: subsampled images not supported",
                                     "tiff2vips: samples out of range"}) {
        if (message.find(refusal) != std::string_view::npos) return true;
    }
    return false;
}

// When libvips refuses a sound file's layout, the next reader that knows the format.
std::optional<DecodedPicture> read_with_next_reader(std::span<const std::uint8_t> bytes, FitSize box) {
    const decoder::FormatRow* row = decoder::sniff_format(bytes);
    if (row == nullptr || row->after_refusal == nullptr) return std::nullopt;
    return named(row->after_refusal(bytes, box), *row);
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

FittedPicture decode_and_fit(std::span<const std::uint8_t> bytes, int fd, int box_w, int box_h,
                             RowReaders row_readers) {
    const decoder::FormatRow* row = decoder::sniff_format(bytes);
    if (row == nullptr) throw vips::VError(kUnknownFormat);
    if (row_readers == RowReaders::use && row->by_rows != nullptr) {
        if (auto fitted = row->by_rows(bytes, fd, box_w, box_h)) return std::move(*fitted);
    }

    // A file our own reader rejects may still get libvips's (ImageMagick's) chance; only when
    // that fails too does the user see why ours gave up, which is the more precise story.
    std::string own_error;
    if (row->own != nullptr) {
        try {
            if (auto decoded = row->own(bytes, FitSize{box_w, box_h})) return fit_decoded(*named(std::move(decoded), *row), box_w, box_h);
        } catch (const decoder::ImplausibleSize&) {
            throw;
        } catch (const std::exception& e) {
            if (row->own_failure == decoder::OwnFailure::final) throw;
            own_error = e.what();
        }
    }

    if (row->libvips_loader.empty()) throw vips::VError(own_error.empty() ? std::string(kUnknownFormat) : own_error);
    VImage opened;
    std::optional<decoder::EncodedPicture> encoded;
    try {
        encoded.emplace(bytes, *row, fd);
        opened = encoded->open(decoder::load_options());
    } catch (const vips::VError&) {
        if (own_error.empty()) throw;
        vips_error_clear();
        throw vips::VError(own_error);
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
        const VImage scaled = encoded->open(
            decoder::load_options()->set("shrink", decoder::jpeg_dct_shrink(opened.width(), opened.height(), target)));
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
    const decoder::FormatRow* row = decoder::sniff_format(head);
    return row != nullptr && row->streams;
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
                if (auto next = read_with_next_reader(bytes, FitSize{box_w, box_h})) {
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
