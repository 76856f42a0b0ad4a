#include "decoder/hevc_threads.h"

#include <libheif/heif_version.h>

// libheif 1.15 (Debian 12) gives its own HEVC decoder a single worker; later releases thread
// their decoding themselves, and their plugin interface is another.
#if LIBHEIF_NUMERIC_VERSION < ((1 << 24) | (16 << 16))
#define LUMARO_HEVC_THREADS 1
#include <libde265/de265.h>
#include <libheif/heif_plugin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace lumaro::decoder {

#if defined(LUMARO_HEVC_THREADS)
namespace {

constexpr char kName[] = "lumaro-libde265-threads";
constexpr heif_error kOk{heif_error_Ok, heif_suberror_Unspecified, "Success"};

// Read by new_decoder: libheif gives a decoder no setting of its own but strictness.
int worker_threads = 1;

struct Decoder {
    de265_decoder_context* context = nullptr;
    bool strict = false;
};

heif_error plugin_error(heif_suberror_code why, const char* message) {
    return {heif_error_Decoder_plugin_error, why, message};
}

const char* plugin_name() { return "libde265 HEVC decoder on several threads"; }

void init_plugin() { de265_init(); }

void deinit_plugin() { de265_free(); }

// Ranked above libheif's libde265 decoder (100): on one thread it decodes as that one does.
int does_support_format(heif_compression_format format) { return format == heif_compression_HEVC ? 110 : 0; }

heif_error new_decoder(void** made) {
    auto* decoder = new Decoder;
    decoder->context = de265_new_decoder();
    if (decoder->context == nullptr) {
        delete decoder;
        return plugin_error(heif_suberror_Unspecified, "libde265 could not start");
    }
    // On one thread it decodes on the caller's: a single worker only hands each slice across
    // and back (a grid of 48 tiles took 748 ms that way, 592 without).
    if (worker_threads > 1) de265_start_worker_threads(decoder->context, worker_threads);
    *made = decoder;
    return kOk;
}

void free_decoder(void* raw) {
    auto* decoder = static_cast<Decoder*>(raw);
    de265_free_decoder(decoder->context);
    delete decoder;
}

void set_strict_decoding(void* raw, int strict) { static_cast<Decoder*>(raw)->strict = strict != 0; }

// The item's data as libheif hands it: NAL units, each after its length in 4 bytes.
heif_error push_data(void* raw, const void* data, std::size_t size) {
    auto* decoder = static_cast<Decoder*>(raw);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t at = 0;
    while (at < size) {
        if (size - at < 4) return plugin_error(heif_suberror_End_of_data, "");
        const std::uint32_t nal = (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
                                  (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
        at += 4;
        if (nal > size - at) return plugin_error(heif_suberror_End_of_data, "");
        de265_push_NAL(decoder->context, bytes + at, nal, 0, nullptr);
        at += nal;
    }
    return kOk;
}

heif_error to_heif_image(const de265_image* decoded, heif_image** out) {
    const bool mono = de265_get_chroma_format(decoded) == de265_chroma_mono;
    heif_error error = heif_image_create(de265_get_image_width(decoded, 0), de265_get_image_height(decoded, 0),
                                         mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
                                         static_cast<heif_chroma>(de265_get_chroma_format(decoded)), out);
    if (error.code != heif_error_Ok) return error;
    constexpr heif_channel kChannels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    const int bits = de265_get_bits_per_pixel(decoded, 0);
    for (int c = 0; c < (mono ? 1 : 3); ++c) {
        const int w = de265_get_image_width(decoded, c);
        const int h = de265_get_image_height(decoded, c);
        if (de265_get_bits_per_pixel(decoded, c) != bits) {
            error = {heif_error_Unsupported_feature, heif_suberror_Unsupported_color_conversion,
                     "Channels with different number of bits per pixel are not supported"};
        } else if (w <= 0 || h <= 0) {
            error = plugin_error(heif_suberror_Invalid_image_size, "");
        } else {
            error = heif_image_add_plane(*out, kChannels[c], w, h, bits);
        }
        if (error.code != heif_error_Ok) {
            heif_image_release(*out);
            *out = nullptr;
            return error;
        }
        int from_stride = 0, to_stride = 0;
        const std::uint8_t* from = de265_get_image_plane(decoded, c, &from_stride);
        std::uint8_t* to = heif_image_get_plane(*out, kChannels[c], &to_stride);
        const std::size_t row = static_cast<std::size_t>(w) * static_cast<std::size_t>((bits + 7) / 8);
        for (int y = 0; y < h; ++y) {
            std::memcpy(to + static_cast<std::ptrdiff_t>(y) * to_stride, from + static_cast<std::ptrdiff_t>(y) * from_stride,
                        row);
        }
    }
    return kOk;
}

// The colour description the stream's own parameters give, as libheif's decoder attaches it
// (the file's own description, where it has one, takes its place in libheif).
heif_error attach_colour(const Decoder& decoder, const de265_image* decoded, heif_image* image) {
    heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
    for (const heif_error e :
         {heif_nclx_color_profile_set_color_primaries(
              nclx, static_cast<std::uint16_t>(de265_get_image_colour_primaries(decoded))),
          heif_nclx_color_profile_set_transfer_characteristics(
              nclx, static_cast<std::uint16_t>(de265_get_image_transfer_characteristics(decoded))),
          heif_nclx_color_profile_set_matrix_coefficients(
              nclx, static_cast<std::uint16_t>(de265_get_image_matrix_coefficients(decoded)))}) {
        if (e.code == heif_error_Ok) continue;
        if (decoder.strict) {
            heif_nclx_color_profile_free(nclx);
            return e;
        }
        heif_image_add_decoding_warning(image, e);
    }
    nclx->full_range_flag = static_cast<std::uint8_t>(de265_get_image_full_range_flag(decoded) != 0);
    heif_image_set_nclx_color_profile(image, nclx);
    heif_nclx_color_profile_free(nclx);
    return kOk;
}

// Every picture the stream holds is decoded; the last is the one kept, as libheif's decoder does.
heif_error decode_image(void* raw, heif_image** out) {
    auto* decoder = static_cast<Decoder*>(raw);
    *out = nullptr;
    de265_flush_data(decoder->context);
    int more = 0;
    do {
        more = 0;
        if (de265_decode(decoder->context, &more) != DE265_OK) break;
        const de265_image* decoded = de265_get_next_picture(decoder->context);
        if (decoded == nullptr) continue;
        if (*out != nullptr) heif_image_release(*out);
        heif_error error = to_heif_image(decoded, out);
        if (error.code == heif_error_Ok) error = attach_colour(*decoder, decoded, *out);
        if (error.code != heif_error_Ok) {
            if (*out != nullptr) heif_image_release(*out);
            *out = nullptr;
            return error;
        }
        de265_release_next_picture(decoder->context);
    } while (more != 0);
    return kOk;
}

const heif_decoder_plugin kPlugin{
    3,           plugin_name, init_plugin,  deinit_plugin,       does_support_format, new_decoder,
    free_decoder, push_data,   decode_image, set_strict_decoding, kName,
};

}  // namespace

bool use_hevc_threads(int threads) {
    static const bool registered = heif_register_decoder_plugin(&kPlugin).code == heif_error_Ok;
    worker_threads = std::max(threads, 1);
    return registered;
}
#else
bool use_hevc_threads(int) { return false; }
#endif

}  // namespace lumaro::decoder
