#include "decoder/heif_reader.h"

#include <libheif/heif.h>
#include <libheif/heif_version.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/c_handle.h"
#include "decoder/header_report.h"
#include "decoder/heif_bounds.h"
#include "decoder/heif_uncompressed.h"
// Only where libheif is older than 1.16 (Debian 12): see before_libheif_1_16/README.md.
#if defined(LUMARO_HEVC_BEFORE_LIBHEIF_1_16)
#include "decoder/before_libheif_1_16/hevc_reader.h"
#include "decoder/before_libheif_1_16/hevc_threads.h"
#endif

namespace lumaro {

using vips::VImage;

namespace {

void check(heif_error error) {
    if (error.code != heif_error_Ok) {
        throw std::runtime_error(std::string("heif: ") +
                                 (error.message != nullptr ? error.message : "decoding failed"));
    }
}

std::uint32_t big_endian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// The brands of the leading 'ftyp' box: the major one, then the compatible ones.
template <typename Visit>
void for_each_brand(std::span<const std::uint8_t> file, Visit visit) {
    if (file.size() < 16 || std::memcmp(file.data() + 4, "ftyp", 4) != 0) return;
    const std::size_t box = std::min<std::size_t>(big_endian32(file.data()), file.size());
    if (box < 16) return;
    visit(std::string_view(reinterpret_cast<const char*>(file.data() + 8), 4));
    for (std::size_t at = 16; at + 4 <= box; at += 4) {
        visit(std::string_view(reinterpret_cast<const char*>(file.data() + at), 4));
    }
}

bool has_brand(std::span<const std::uint8_t> file, std::initializer_list<std::string_view> brands) {
    bool found = false;
    for_each_brand(file, [&](std::string_view brand) {
        for (std::string_view b : brands) found = found || brand == b;
    });
    return found;
}

// The decoded image's pixels as a libvips picture, without a copy: the rows are read in place
// (libheif may pad them) and the image is released with the picture.
VImage wrap(const heif_image* decoded, int bands, VipsBandFormat format) {
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    const int width = heif_image_get_primary_width(decoded);
    const int height = heif_image_get_primary_height(decoded);
    const int pixel_bytes = bands * (format == VIPS_FORMAT_USHORT ? 2 : 1);
    if (plane == nullptr || width < 1 || height < 1 || stride < width * pixel_bytes) {
        heif_image_release(decoded);
        throw std::runtime_error("heif: the decoder gave no pixels");
    }
    const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    VImage image;
    if (stride % pixel_bytes == 0) {
        image = VImage::new_from_memory(const_cast<std::uint8_t*>(plane), size,
                                        stride / pixel_bytes, height, bands, format);
        g_signal_connect(image.get_image(), "postclose",
                         G_CALLBACK(+[](VipsImage*, gpointer owned) {
                             heif_image_release(static_cast<const heif_image*>(owned));
                         }),
                         const_cast<heif_image*>(decoded));
        if (image.width() != width) image = image.extract_area(0, 0, width, height);
        return image;
    }
    // Rows that do not end on a whole pixel: copy them out.
    const std::size_t row = static_cast<std::size_t>(width) * pixel_bytes;
    CHandle<std::uint8_t, g_free> pixels(static_cast<std::uint8_t*>(g_malloc(row * height)));
    for (int y = 0; y < height; ++y) {
        std::memcpy(pixels.get() + row * y, plane + static_cast<std::size_t>(stride) * y, row);
    }
    heif_image_release(decoded);
    return VImage::new_from_memory_steal(pixels.release(), row * height, width, height, bands,
                                         format);
}

// libheif 1.15 decodes a picture to planes of R, G and B itself (its YCbCr conversion always
// ends there; grey stays one plane), and asked for interleaved pixels it interleaves them in one
// more pass over a fresh buffer on one thread: 130 ms of a 12 MP photograph's 1.1 s. Later
// releases convert in other steps, whose interleaved pixels need not be those of their planes.
#if LIBHEIF_NUMERIC_VERSION < ((1 << 24) | (16 << 16))
constexpr bool kPlanesAreFree = true;
#else
constexpr bool kPlanesAreFree = false;
#endif

// libheif reads pictures stored uncompressed (ISO/IEC 23001-17) from 1.16 on; before, ours does.
constexpr bool kReadsUncompressed = LIBHEIF_NUMERIC_VERSION >= ((1 << 24) | (16 << 16));

// The decoded image's 8-bit planes (grey or R, G, B, then alpha) joined into one picture
// without a copy: libvips joins them as it reads, and the image is released with the last
// plane. Nothing when the image is in another layout.
std::optional<VImage> join_planes(const heif_image* decoded, bool alpha) {
    const heif_colorspace colorspace = heif_image_get_colorspace(decoded);
    const bool grey = colorspace == heif_colorspace_monochrome;
    if (!(grey || (colorspace == heif_colorspace_RGB &&
                   heif_image_get_chroma_format(decoded) == heif_chroma_444))) {
        return std::nullopt;
    }
    std::vector<heif_channel> channels =
        grey ? std::vector{heif_channel_Y}
             : std::vector{heif_channel_R, heif_channel_G, heif_channel_B};
    if (alpha) channels.push_back(heif_channel_Alpha);
    const int width = heif_image_get_primary_width(decoded);
    const int height = heif_image_get_primary_height(decoded);
    for (const heif_channel channel : channels) {
        if (heif_image_get_bits_per_pixel(decoded, channel) != 8 ||
            heif_image_get_width(decoded, channel) != width ||
            heif_image_get_height(decoded, channel) != height) {
            return std::nullopt;
        }
    }
    const std::shared_ptr<const heif_image> owner(decoded, heif_image_release);
    std::vector<VImage> bands;
    for (const heif_channel channel : channels) {
        int stride = 0;
        const std::uint8_t* plane = heif_image_get_plane_readonly(decoded, channel, &stride);
        if (plane == nullptr || width < 1 || height < 1 || stride < width) {
            throw std::runtime_error("heif: the decoder gave no pixels");
        }
        VImage band = VImage::new_from_memory(
            const_cast<std::uint8_t*>(plane),
            static_cast<std::size_t>(stride) * static_cast<std::size_t>(height), stride, height, 1,
            VIPS_FORMAT_UCHAR);
        g_signal_connect(band.get_image(), "postclose", G_CALLBACK(+[](VipsImage*, gpointer held) {
                             delete static_cast<std::shared_ptr<const heif_image>*>(held);
                         }),
                         new std::shared_ptr<const heif_image>(owner));
        if (stride != width) band = band.extract_area(0, 0, width, height);
        bands.push_back(band);
    }
    return VImage::bandjoin(bands).copy(VImage::option()->set(
        "interpretation", grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

}  // namespace

bool looks_like_heif(std::span<const std::uint8_t> file) {
    return has_brand(file, {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1",
                            "msf1", "mif2", "mif3", "avif", "avis"});
}

bool looks_like_avif(std::span<const std::uint8_t> file) {
    return has_brand(file, {"avif", "avis"});
}

DecodedPicture decode_heif(std::span<const std::uint8_t> file,
                           [[maybe_unused]] decoder::FitSize box) {
    // The threads this decoder has for a picture (more only for the one the window shows): the
    // tiles of a grid picture (as phones write them) decoded side by side, and an HEVC stream's
    // wavefront rows too, which libheif 1.15's own HEVC decoder gives one thread.
    const int threads = std::max(vips_concurrency_get(), 1);
    // A layered AV1 picture decodes at its highest operating point, whose size its item may not
    // declare. libheif takes the declared size for the truth: it reports it, bounds the decoder
    // by it and (from 1.22) refuses a picture of any other. It is given a copy that declares the
    // size the stream decodes at, so that the header claims what will be decoded, its memory is
    // weighed by that, and libheif's own bounds follow from it.
    std::vector<std::uint8_t> redeclared;
    if (const std::optional<heif::LayeredSize> layered = heif::check_before_decoding(file)) {
        redeclared = heif::declaring_decoded_size(file, *layered);
        file = redeclared;
    }
#if defined(LUMARO_HEVC_BEFORE_LIBHEIF_1_16)
    if (std::optional<DecodedPicture> own = decode_hevc(file, box, threads)) return std::move(*own);
#endif
    if (primary_is_generic_compressed_heif(file)) return decode_uncompressed_heif(file);
    const CHandle<heif_context, heif_context_free> context(heif_context_alloc());
    if (!context) throw std::runtime_error("heif: out of memory");
    heif_context_set_max_decoding_threads(context.get(), threads > 1 ? threads : 0);
#if defined(LUMARO_HEVC_BEFORE_LIBHEIF_1_16)
    decoder::use_hevc_threads(threads);
#endif
    const heif_error read = heif_context_read_from_memory_without_copy(context.get(), file.data(),
                                                                       file.size(), nullptr);
    // libheif 1.15 knows no uncompressed pictures: it finds no primary image in them.
    if (read.code != heif_error_Ok && !kReadsUncompressed && primary_is_uncompressed_heif(file)) {
        return decode_uncompressed_heif(file);
    }
    check(read);
    heif_image_handle* primary = nullptr;
    check(heif_context_get_primary_image_handle(context.get(), &primary));
    const CHandle<heif_image_handle, heif_image_handle_release> handle(primary);
    // libheif decodes the whole frame, up to 16 bits a sample with alpha.
    const int heif_w = heif_image_handle_get_width(handle.get());
    const int heif_h = heif_image_handle_get_height(handle.get());
    decoder::report_header(heif_w, heif_h, decoder::whole_frame_bytes(heif_w, heif_h, 4, 2));

    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    const int bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
    const bool deep = bits > 8;
    const heif_chroma chroma =
        deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
             : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);

    const CHandle<heif_decoding_options, heif_decoding_options_free> options(
        heif_decoding_options_alloc());
    // Damage is an error, not a picture with whatever the decoder could make of it.
    options->strict_decoding = 1;
    heif_image* decoded = nullptr;
    if (kPlanesAreFree && !deep) {
        // Whatever layout libheif decodes to, unconverted.
        check(heif_decode_image(handle.get(), &decoded, heif_colorspace_undefined,
                                heif_chroma_undefined, options.get()));
        if (std::optional<VImage> planes = join_planes(decoded, alpha)) {
            return DecodedPicture{*planes, looks_like_avif(file) ? "AVIF" : "HEIF"};
        }
        heif_image_release(decoded);
        decoded = nullptr;
    }
    check(heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB, chroma, options.get()));

    const int range_bits =
        deep ? heif_image_get_bits_per_pixel_range(decoded, heif_channel_interleaved) : 8;
    const int bands = alpha ? 4 : 3;
    VImage image = wrap(decoded, bands, deep ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
    if (deep && range_bits > 8 && range_bits <= 16) {
        // Full scale of the stored depth to full scale of 8 bits, rounded.
        const double scale = 255.0 / ((1 << range_bits) - 1);
        image = (image * scale + 0.5).cast(VIPS_FORMAT_UCHAR);
    }
    return DecodedPicture{image, looks_like_avif(file) ? "AVIF" : "HEIF"};
}

}  // namespace lumaro
