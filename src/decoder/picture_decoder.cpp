#include "decoder/picture_decoder.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "decoder/decoding_library.h"
#include "decoder/raster_decoders.h"

namespace lumaro {

using vips::VImage;
using vips::VOption;
using vips::VSource;

namespace {

// The target size of a w x h picture fitted inside box_w x box_h (never larger, at least 1).
struct FitSize {
    int w;
    int h;
};

FitSize fit_inside(int w, int h, int box_w, int box_h) {
    box_w = std::max(box_w, 1);
    box_h = std::max(box_h, 1);
    if (w <= box_w && h <= box_h) return {w, h};
    const double scale = std::min(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
    return {std::clamp(static_cast<int>(std::lround(w * scale)), 1, box_w),
            std::clamp(static_cast<int>(std::lround(h * scale)), 1, box_h)};
}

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

// The largest DCT scale (1/8, 1/4, 1/2) that still decodes at least `target`, so that
// Lanczos only ever reduces. libvips's own thumbnail path keeps another factor of two in
// hand, which costs more than the Lanczos pass it saves. Rounded down, as libvips sizes the
// scaled picture: a 3-pixel-wide JPEG at 1/8 would be 0 pixels wide, and libvips aborts.
int jpeg_shrink(int w, int h, FitSize target) {
    for (int shrink : {8, 4, 2}) {
        if (w / shrink >= target.w && h / shrink >= target.h) {
            return shrink;
        }
    }
    return 1;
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
        result.picture = lanczos_to(decoded.image, fit_inside(result.orig_w, result.orig_h, box_w, box_h));
    }
    return result;
}

// By default libvips shows whatever it could decode of a damaged file; a viewer should say
// the file is damaged instead of showing a grey half as if it were the picture.
VOption* load_options() {
    return VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
}

// The file's bytes, for libvips's readers. Buffer readers where the format has one (they
// cover ImageMagick's too); memory sources only for the rest, since the HEIF reader fails
// to seek in a memory source. Neither copies the bytes.
class EncodedPicture {
public:
    explicit EncodedPicture(std::span<const std::uint8_t> bytes)
        : bytes_(bytes), blob_(vips_blob_new(nullptr, bytes.data(), bytes.size())) {
        as_buffer_ = vips_foreign_find_load_buffer(bytes.data(), bytes.size()) != nullptr;
        vips_error_clear();
    }
    ~EncodedPicture() { vips_area_unref(reinterpret_cast<VipsArea*>(blob_)); }
    EncodedPicture(const EncodedPicture&) = delete;
    EncodedPicture& operator=(const EncodedPicture&) = delete;

    VImage open() const {
        return as_buffer_ ? VImage::new_from_buffer(bytes_.data(), bytes_.size(), "", load_options())
                          : VImage::new_from_source(source(), "", load_options());
    }
    VImage thumbnail(int box_w, VOption* options) const {
        return as_buffer_ ? VImage::thumbnail_buffer(blob_, box_w, options)
                          : VImage::thumbnail_source(source(), box_w, options);
    }
    VImage jpeg(VOption* options) const {
        return as_buffer_ ? VImage::jpegload_buffer(blob_, options) : VImage::jpegload_source(source(), options);
    }

private:
    VSource source() const { return VSource::new_from_memory(bytes_.data(), bytes_.size()); }

    std::span<const std::uint8_t> bytes_;
    VipsBlob* blob_;
    bool as_buffer_ = false;
};

}  // namespace

FittedPicture fit_picture(std::span<const std::uint8_t> bytes, int box_w, int box_h) {
    decoder::start_decoding_library();
    // A file our own readers reject still gets libvips's (ImageMagick's) chance; only when
    // that fails too does the user see why ours gave up, which is the more precise story.
    std::string raster_error;
    try {
        if (auto decoded = decode_raster(bytes)) return fit_decoded(std::move(*decoded), box_w, box_h);
    } catch (const std::exception& e) {
        raster_error = e.what();
    }

    const EncodedPicture encoded(bytes);
    VImage opened;
    try {
        opened = encoded.open();
    } catch (const vips::VError&) {
        if (raster_error.empty()) throw;
        vips_error_clear();
        throw std::runtime_error(raster_error);
    }
    FittedPicture result;
    result.orig_w = opened.width();
    result.orig_h = opened.height();
    result.format = format_name(opened);

    const std::string loader = metadata_string(opened, "vips-loader");
    const FitSize target = fit_inside(opened.width(), opened.height(), box_w, box_h);
    VImage fitted;
    if (opened.width() <= box_w && opened.height() <= box_h) {
        fitted = opened;
    } else if (loader.starts_with("jpegload")) {
        const VImage scaled = encoded.jpeg(
            load_options()->set("shrink", jpeg_shrink(opened.width(), opened.height(), target)));
        fitted = lanczos_to(scaled, target);
    } else if (thumbnail_path_suits(loader)) {
        // Reopens with the loader's own reduction (DCT scaling, reduced resolution levels),
        // then Lanczos for the rest. A picture already inside the box never gets here, so
        // the thumbnail never enlarges.
        fitted = encoded.thumbnail(
            box_w,
            VImage::option()
                ->set("height", box_h)
                ->set("no_rotate", true)
                ->set("fail_on", VIPS_FAIL_ON_ERROR));
    } else {
        fitted = lanczos_to(opened, target);
    }
    result.picture = to_display_pixels(fitted);
    return result;
}

}  // namespace lumaro
