#include "decoder/jpeg2000_reader.h"

#include <glib.h>
#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_handle.h"
#include "decoder/header_report.h"

namespace lumaro {

namespace {

constexpr std::uint8_t kJp2Signature[] = {0, 0, 0, 0x0c, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n'};
constexpr std::uint8_t kCodestreamStart[] = {0xff, 0x4f, 0xff, 0x51};

struct MemoryStream {
    std::span<const std::uint8_t> file;
    std::size_t at = 0;

    static OPJ_SIZE_T read(void* buffer, OPJ_SIZE_T bytes, void* user) {
        auto* s = static_cast<MemoryStream*>(user);
        const std::size_t n = std::min<std::size_t>(bytes, s->file.size() - s->at);
        if (n == 0) return static_cast<OPJ_SIZE_T>(-1);  // the end, as OpenJPEG expects it
        std::memcpy(buffer, s->file.data() + s->at, n);
        s->at += n;
        return n;
    }
    static OPJ_OFF_T skip(OPJ_OFF_T bytes, void* user) {
        auto* s = static_cast<MemoryStream*>(user);
        if (bytes < 0) {
            const std::size_t back = std::min<std::size_t>(static_cast<std::size_t>(-bytes), s->at);
            s->at -= back;
            return -static_cast<OPJ_OFF_T>(back);
        }
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes), s->file.size() - s->at);
        s->at += n;
        return static_cast<OPJ_OFF_T>(n);
    }
    static OPJ_BOOL seek(OPJ_OFF_T to, void* user) {
        auto* s = static_cast<MemoryStream*>(user);
        if (to < 0 || static_cast<std::size_t>(to) > s->file.size()) return OPJ_FALSE;
        s->at = static_cast<std::size_t>(to);
        return OPJ_TRUE;
    }
};

// OpenJPEG reports through callbacks; the first error names the fault, later ones follow
// from it.
void keep_first_error(const char* message, void* user) {
    auto* first = static_cast<std::string*>(user);
    if (first->empty() && message != nullptr) {
        *first = message;
        while (!first->empty() && (first->back() == '\n' || first->back() == ' ')) first->pop_back();
    }
}

// One component's samples at full picture size, scaled to 8 bits.
struct Plane {
    const opj_image_comp_t* comp;
    int shift;      // added to a sample to make it unsigned
    double scale;   // to 0..255

    std::uint8_t at(std::size_t x, std::size_t y, std::size_t full_w, std::size_t full_h) const {
        const std::size_t cx = std::min<std::size_t>(x * comp->w / full_w, comp->w - 1);
        const std::size_t cy = std::min<std::size_t>(y * comp->h / full_h, comp->h - 1);
        const double v = (static_cast<double>(comp->data[cy * comp->w + cx]) + shift) * scale;
        return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
};

std::uint8_t clamp_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

bool looks_like_jpeg2000(std::span<const std::uint8_t> file) {
    return (file.size() >= sizeof kJp2Signature &&
            std::memcmp(file.data(), kJp2Signature, sizeof kJp2Signature) == 0) ||
           (file.size() >= sizeof kCodestreamStart &&
            std::memcmp(file.data(), kCodestreamStart, sizeof kCodestreamStart) == 0);
}

namespace {

std::uint64_t be32(std::span<const std::uint8_t> file, std::size_t at) {
    return (std::uint64_t{file[at]} << 24) | (std::uint64_t{file[at + 1]} << 16) |
           (std::uint64_t{file[at + 2]} << 8) | file[at + 3];
}

bool has_jp2_signature(std::span<const std::uint8_t> file) {
    return file.size() >= sizeof kJp2Signature && std::memcmp(file.data(), kJp2Signature, sizeof kJp2Signature) == 0;
}

// The contents of the codestream box of a JP2 file that has no header box before it (or its
// codestream when it follows the other boxes bare); empty otherwise.
std::span<const std::uint8_t> codestream_without_header(std::span<const std::uint8_t> file) {
    if (!has_jp2_signature(file)) return {};
    std::size_t at = 0;
    while (at + 8 <= file.size()) {
        // A codestream right after the boxes before it, with no box of its own around it.
        if (std::memcmp(file.data() + at, kCodestreamStart, sizeof kCodestreamStart) == 0) return file.subspan(at);
        std::uint64_t size = be32(file, at);
        std::size_t header = 8;
        const auto type = std::string_view(reinterpret_cast<const char*>(file.data() + at + 4), 4);
        if (size == 1) {
            if (at + 16 > file.size()) return {};
            size = (be32(file, at + 8) << 32) | be32(file, at + 12);
            header = 16;
        } else if (size == 0) {
            size = file.size() - at;
        }
        if (size < header || size > file.size() - at) return {};
        if (type == "jp2h") return {};
        if (type == "jp2c") return file.subspan(at + header, static_cast<std::size_t>(size) - header);
        at += static_cast<std::size_t>(size);
    }
    return {};
}

// How many of the finest resolution levels need not be decoded for the picture to still cover
// what it is fitted to: each level halves both sides, and the fit's filter does the rest, as
// libvips's thumbnail does with these files. None when the box is not given, and never more
// than the coarsest component has.
int levels_to_skip(opj_codec_t* codec, OPJ_UINT32 components, int width, int height, decoder::FitSize box) {
    if (box.w <= 0 || box.h <= 0) return 0;
    opj_codestream_info_v2_t* info = opj_get_cstr_info(codec);
    if (info == nullptr) return 0;
    OPJ_UINT32 resolutions = 33;
    if (info->m_default_tile_info.tccp_info != nullptr) {
        for (OPJ_UINT32 c = 0; c < components && c < info->nbcomps; ++c) {
            resolutions = std::min(resolutions, info->m_default_tile_info.tccp_info[c].numresolutions);
        }
    } else {
        resolutions = 1;
    }
    opj_destroy_cstr_info(&info);
    const decoder::FitSize target = decoder::fit_inside(width, height, box.w, box.h);
    int levels = 0;
    while (static_cast<OPJ_UINT32>(levels + 1) < resolutions && (width >> (levels + 1)) >= target.w &&
           (height >> (levels + 1)) >= target.h) {
        ++levels;
    }
    return levels;
}

}  // namespace

DecodedPicture decode_jpeg2000(std::span<const std::uint8_t> whole_file, decoder::FitSize box) {
    const std::span<const std::uint8_t> bare = codestream_without_header(whole_file);
    const std::span<const std::uint8_t> file = bare.empty() ? whole_file : bare;
    const bool boxed = has_jp2_signature(file);
    std::string error;
    const CHandle<opj_codec_t, opj_destroy_codec> codec(
        opj_create_decompress(boxed ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    opj_set_error_handler(codec.get(), keep_first_error, &error);
    opj_set_warning_handler(codec.get(), [](const char*, void*) {}, nullptr);
    opj_set_info_handler(codec.get(), [](const char*, void*) {}, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    const auto fail = [&](const char* what) {
        throw std::runtime_error(error.empty() ? std::string(what) : error);
    };
    if (!opj_setup_decoder(codec.get(), &parameters)) fail("JPEG 2000: cannot set up the decoder");
    // A stream cut short is damage, not a picture with its finer detail missing.
    opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE);

    MemoryStream memory{file};
    const CHandle<opj_stream_t, opj_stream_destroy> stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE));
    opj_stream_set_user_data(stream.get(), &memory, nullptr);
    opj_stream_set_user_data_length(stream.get(), file.size());
    opj_stream_set_read_function(stream.get(), &MemoryStream::read);
    opj_stream_set_skip_function(stream.get(), &MemoryStream::skip);
    opj_stream_set_seek_function(stream.get(), &MemoryStream::seek);

    opj_image_t* raw = nullptr;
    if (!opj_read_header(stream.get(), codec.get(), &raw)) fail("JPEG 2000: cannot read the header");
    const CHandle<opj_image_t, opj_image_destroy> image(raw);
    // OpenJPEG decodes the whole frame into 32-bit samples, one plane a component.
    const auto jp2_w = static_cast<int>(raw->x1 - raw->x0);
    const auto jp2_h = static_cast<int>(raw->y1 - raw->y0);
    decoder::report_header(jp2_w, jp2_h, decoder::whole_frame_bytes(jp2_w, jp2_h, static_cast<int>(raw->numcomps), 4));
    const int levels = levels_to_skip(codec.get(), raw->numcomps, jp2_w, jp2_h, box);
    if (levels > 0 && !opj_set_decoded_resolution_factor(codec.get(), static_cast<OPJ_UINT32>(levels))) {
        fail("JPEG 2000: cannot decode at a lower resolution");
    }
    // Its own threads decode code blocks side by side, as many as the decoder has.
    opj_codec_set_threads(codec.get(), std::max(vips_concurrency_get(), 1));
    if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get())) {
        fail("JPEG 2000: cannot decode the picture");
    }

    const std::size_t n = image->numcomps;
    if (n == 0 || image->comps[0].data == nullptr) fail("JPEG 2000: no components");
    for (std::size_t c = 0; c < n; ++c) {
        const auto& comp = image->comps[c];
        if (comp.data == nullptr || comp.w == 0 || comp.h == 0 || comp.prec == 0 || comp.prec > 31) {
            fail("JPEG 2000: a component has no samples");
        }
    }
    // The picture's size is that of its largest component: the first is not always at full
    // resolution (a grey plane subsampled beside a full alpha plane made a 32 x 32 picture
    // 1 pixel wide).
    std::size_t w = 0, h = 0;
    for (std::size_t c = 0; c < n; ++c) {
        w = std::max<std::size_t>(w, image->comps[c].w);
        h = std::max<std::size_t>(h, image->comps[c].h);
    }
    const int bands = n >= 4 ? 4 : n == 3 ? 3 : n == 2 ? 2 : 1;
    std::vector<Plane> planes;
    for (int c = 0; c < bands; ++c) {
        const auto& comp = image->comps[c];
        planes.push_back({&comp, comp.sgnd ? 1 << (comp.prec - 1) : 0,
                          255.0 / static_cast<double>((std::uint64_t{1} << comp.prec) - 1)});
    }
    // OpenJPEG's own tools take three components with subsampled colour for YCC, as here.
    const bool ycc = bands >= 3 && (image->color_space == OPJ_CLRSPC_SYCC ||
                                    (image->color_space != OPJ_CLRSPC_SRGB &&
                                     (image->comps[1].dx > image->comps[0].dx ||
                                      image->comps[1].dy > image->comps[0].dy)));

    const std::size_t size = w * h * static_cast<std::size_t>(bands);
    CHandle<std::uint8_t, g_free> pixels(static_cast<std::uint8_t*>(g_try_malloc(size)));
    if (!pixels) throw std::bad_alloc();
    std::uint8_t* out = pixels.get();
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            if (ycc) {
                const double luma = planes[0].at(x, y, w, h);
                const double cb = planes[1].at(x, y, w, h) - 128.0;
                const double cr = planes[2].at(x, y, w, h) - 128.0;
                *out++ = clamp_byte(luma + 1.402 * cr);
                *out++ = clamp_byte(luma - 0.344136 * cb - 0.714136 * cr);
                *out++ = clamp_byte(luma + 1.772 * cb);
                if (bands == 4) *out++ = planes[3].at(x, y, w, h);
            } else {
                for (int c = 0; c < bands; ++c) *out++ = planes[c].at(x, y, w, h);
            }
        }
    }
    vips::VImage picture = vips::VImage::new_from_memory_steal(
        pixels.release(), size, static_cast<int>(w), static_cast<int>(h), bands, VIPS_FORMAT_UCHAR);
    return DecodedPicture{picture, {}, levels > 0 ? jp2_w : 0, levels > 0 ? jp2_h : 0};
}

}  // namespace lumaro
