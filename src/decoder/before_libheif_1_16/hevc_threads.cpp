#include "decoder/before_libheif_1_16/hevc_threads.h"

#include <libheif/heif_plugin.h>

#include "decoder/before_libheif_1_16/hevc_codec.h"
extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace lumaro::decoder {

namespace {

// libavcodec's HEVC decoder: a 12 MP photograph's stream took it 215 ms on two threads where
// libde265 took 370 (355 against 475 on one), with the same samples, as the standard demands
// of both.
constexpr char kName[] = "lumaro-hevc-threads";
constexpr heif_error kOk{heif_error_Ok, heif_suberror_Unspecified, "Success"};

// Read by new_decoder: libheif gives a decoder no setting of its own but strictness.
int worker_threads = 1;

struct Decoder {
    hevc::Decoder context;
    std::vector<std::uint8_t> stream;  // the NAL units, each after a start code
    bool strict = false;
};

heif_error plugin_error(heif_suberror_code why, const char* message) {
    return {heif_error_Decoder_plugin_error, why, message};
}

const char* plugin_name() { return "libavcodec HEVC decoder on several threads"; }

void init_plugin() {}

void deinit_plugin() {}

// Ranked above libheif's libde265 decoder (100).
int does_support_format(heif_compression_format format) {
    return format == heif_compression_HEVC ? 110 : 0;
}

heif_error new_decoder(void** made) {
    hevc::Decoder context = hevc::open_decoder(worker_threads);
    if (!context) return plugin_error(heif_suberror_Unspecified, "libavcodec could not start");
    *made = new Decoder{.context = std::move(context), .stream = {}, .strict = false};
    return kOk;
}

void free_decoder(void* raw) { delete static_cast<Decoder*>(raw); }

void set_strict_decoding(void* raw, int strict) {
    static_cast<Decoder*>(raw)->strict = strict != 0;
}

// The item's data as libheif hands it: NAL units, each after its length in 4 bytes.
heif_error push_data(void* raw, const void* data, std::size_t size) {
    auto* decoder = static_cast<Decoder*>(raw);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t at = 0;
    while (at < size) {
        if (size - at < 4) return plugin_error(heif_suberror_End_of_data, "");
        const std::uint32_t nal = (std::uint32_t{bytes[at]} << 24) |
                                  (std::uint32_t{bytes[at + 1]} << 16) |
                                  (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
        at += 4;
        if (nal > size - at) return plugin_error(heif_suberror_End_of_data, "");
        hevc::append_nal(decoder->stream, {bytes + at, nal});
        at += nal;
    }
    return kOk;
}

// The frame's layout as libheif names it; false for one it has no name for. A stream coded
// in R, G and B (the identity matrix, 4:4:4) comes as libavcodec's G, B, R planes: the
// components in the order they are coded, which is the order libheif takes them in as Y, Cb
// and Cr.
bool layout_of(const AVPixFmtDescriptor& format, heif_chroma& chroma, int& bits) {
    if ((format.flags & (AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_ALPHA)) != 0)
        return false;
    if ((format.flags & AV_PIX_FMT_FLAG_PLANAR) == 0 && format.nb_components != 1) return false;
    bits = format.comp[0].depth;
    for (int c = 1; c < format.nb_components; ++c) {
        if (format.comp[c].depth != bits) return false;
    }
    if (format.nb_components == 1) {
        chroma = heif_chroma_monochrome;
    } else if (format.nb_components != 3) {
        return false;
    } else if (format.log2_chroma_w == 1 && format.log2_chroma_h == 1) {
        chroma = heif_chroma_420;
    } else if (format.log2_chroma_w == 1 && format.log2_chroma_h == 0) {
        chroma = heif_chroma_422;
    } else if (format.log2_chroma_w == 0 && format.log2_chroma_h == 0) {
        chroma = heif_chroma_444;
    } else {
        return false;
    }
    return bits >= 8 && bits <= 16;
}

heif_error to_heif_image(const AVFrame& frame, heif_image** out) {
    const AVPixFmtDescriptor* format =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    heif_chroma chroma = heif_chroma_undefined;
    int bits = 0;
    if (format == nullptr || !layout_of(*format, chroma, bits)) {
        return {heif_error_Unsupported_feature, heif_suberror_Unsupported_color_conversion,
                "The HEVC stream's sample layout is not supported"};
    }
    if (frame.width <= 0 || frame.height <= 0)
        return plugin_error(heif_suberror_Invalid_image_size, "");
    const bool mono = chroma == heif_chroma_monochrome;
    heif_error error =
        heif_image_create(frame.width, frame.height,
                          mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr, chroma, out);
    if (error.code != heif_error_Ok) return error;
    constexpr heif_channel kChannels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    for (int c = 0; c < (mono ? 1 : 3); ++c) {
        const int w = c == 0 ? frame.width : -((-frame.width) >> format->log2_chroma_w);
        const int h = c == 0 ? frame.height : -((-frame.height) >> format->log2_chroma_h);
        error = heif_image_add_plane(*out, kChannels[c], w, h, bits);
        if (error.code != heif_error_Ok) {
            heif_image_release(*out);
            *out = nullptr;
            return error;
        }
        int to_stride = 0;
        std::uint8_t* to = heif_image_get_plane(*out, kChannels[c], &to_stride);
        const std::uint8_t* from = frame.data[c];
        const std::size_t row =
            static_cast<std::size_t>(w) * static_cast<std::size_t>((bits + 7) / 8);
        for (int y = 0; y < h; ++y) {
            std::memcpy(to + static_cast<std::ptrdiff_t>(y) * to_stride,
                        from + static_cast<std::ptrdiff_t>(y) * frame.linesize[c], row);
        }
    }
    return kOk;
}

// The colour description the stream's own parameters give, as libheif's decoder attaches it
// (the file's own description, where it has one, takes its place in libheif). libavcodec
// numbers them as the standard does, "unspecified" where the stream says nothing.
heif_error attach_colour(const Decoder& decoder, const AVFrame& frame, heif_image* image) {
    heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
    for (const heif_error e : {heif_nclx_color_profile_set_color_primaries(
                                   nclx, static_cast<std::uint16_t>(frame.color_primaries)),
                               heif_nclx_color_profile_set_transfer_characteristics(
                                   nclx, static_cast<std::uint16_t>(frame.color_trc)),
                               heif_nclx_color_profile_set_matrix_coefficients(
                                   nclx, static_cast<std::uint16_t>(frame.colorspace))}) {
        if (e.code == heif_error_Ok) continue;
        if (decoder.strict) {
            heif_nclx_color_profile_free(nclx);
            return e;
        }
        heif_image_add_decoding_warning(image, e);
    }
    nclx->full_range_flag = static_cast<std::uint8_t>(frame.color_range == AVCOL_RANGE_JPEG);
    heif_image_set_nclx_color_profile(image, nclx);
    heif_nclx_color_profile_free(nclx);
    return kOk;
}

// Every picture the stream holds is decoded; the last is the one kept, as libheif's decoder does.
heif_error decode_image(void* raw, heif_image** out) {
    auto* decoder = static_cast<Decoder*>(raw);
    *out = nullptr;
    const hevc::Frame last(av_frame_alloc());
    if (!last)
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    const std::vector<std::uint8_t> stream = std::move(decoder->stream);
    decoder->stream.clear();
    switch (hevc::decode_stream(decoder->context.get(), stream, last.get())) {
        case hevc::Decoded::picture:
            break;
        case hevc::Decoded::out_of_memory:
            return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
        case hevc::Decoded::no_picture:
            return plugin_error(heif_suberror_No_item_data, "The HEVC stream holds no picture");
        case hevc::Decoded::damaged:
            return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified,
                    "The HEVC stream is damaged"};
    }
    heif_error error = to_heif_image(*last, out);
    if (error.code == heif_error_Ok) error = attach_colour(*decoder, *last, *out);
    if (error.code != heif_error_Ok && *out != nullptr) {
        heif_image_release(*out);
        *out = nullptr;
    }
    return error;
}

const heif_decoder_plugin kPlugin{
    3,           plugin_name,  init_plugin, deinit_plugin, does_support_format,
    new_decoder, free_decoder, push_data,   decode_image,  set_strict_decoding,
    kName,
};

}  // namespace

bool use_hevc_threads(int threads) {
    static const bool registered = heif_register_decoder_plugin(&kPlugin).code == heif_error_Ok;
    worker_threads = std::max(threads, 1);
    return registered;
}

}  // namespace lumaro::decoder
