#include "decoder/raster_decoders.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <glib.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/c_handle.h"
#include "decoder/header_report.h"
#include "decoder/pcx_reader.h"
#include "decoder/pnm_reader.h"

namespace lumaro {

using vips::VImage;

namespace {

// Copies tightly packed rows into a picture that owns its memory.
VImage picture_from_rows(const std::uint8_t* rows, std::size_t stride, int width, int height,
                         int bands) {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(bands);
    const std::size_t size = row_bytes * static_cast<std::size_t>(height);
    CHandle<std::uint8_t, g_free> pixels(static_cast<std::uint8_t*>(g_malloc(size)));
    for (int y = 0; y < height; ++y) {
        std::memcpy(pixels.get() + row_bytes * static_cast<std::size_t>(y),
                    rows + stride * static_cast<std::size_t>(y), row_bytes);
    }
    return VImage::new_from_memory_steal(pixels.release(), size, width, height, bands, VIPS_FORMAT_UCHAR);
}

VImage picture_from_qimage(QImage image) {
    QImage::Format format = QImage::Format_RGB888;
    int bands = 3;
    if (image.hasAlphaChannel()) {
        format = QImage::Format_RGBA8888;
        bands = 4;
    } else if (image.allGray()) {
        format = QImage::Format_Grayscale8;
        bands = 1;
    }
    image.convertTo(format);
    return picture_from_rows(image.constBits(), static_cast<std::size_t>(image.bytesPerLine()),
                             image.width(), image.height(), bands);
}

// The entry of an icon's directory with the most pixels (a stored 0 means 256).
int largest_icon_entry(std::span<const std::uint8_t> bytes) {
    const std::size_t count = bytes.size() >= 6 ? bytes[4] | (bytes[5] << 8) : 0;
    int best = 0, best_area = -1;
    for (std::size_t i = 0; i < count && 6 + 16 * (i + 1) <= bytes.size(); ++i) {
        const int w = bytes[6 + 16 * i] == 0 ? 256 : bytes[6 + 16 * i];
        const int h = bytes[7 + 16 * i] == 0 ? 256 : bytes[7 + 16 * i];
        if (w * h > best_area) {
            best = static_cast<int>(i);
            best_area = w * h;
        }
    }
    return best;
}

QImage read_with_qt(std::span<const std::uint8_t> bytes, const char* format, int entry = 0) {
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoTransform(false);
    if (entry > 0) reader.jumpToImage(entry);
    QImage image = reader.read();
    if (image.isNull()) throw std::runtime_error(reader.errorString().toStdString());
    return image;
}

// stb_image's view of the file. stb does not say when the data ends before the picture
// does (2.27 fills the rest with black), so the reader notes when stb asks for bytes that are
// not there. stb refills a small buffer of its own in blocks and may ask for more than it
// needs there; only an empty refill means that it needed a byte past the end. Its other reads
// go straight into the picture and must be served in full.
struct StbInput {
    std::span<const std::uint8_t> file;
    std::size_t at = 0;
    const char* refill_buffer = nullptr;  // stb's first read is always a refill
    bool ran_out = false;

    static int read(void* user, char* data, int size) {
        auto* in = static_cast<StbInput*>(user);
        if (in->refill_buffer == nullptr) in->refill_buffer = data;
        const std::size_t wanted = size > 0 ? static_cast<std::size_t>(size) : 0;
        const std::size_t n = std::min(wanted, in->file.size() - in->at);
        if (data == in->refill_buffer ? n == 0 && wanted > 0 : n < wanted) in->ran_out = true;
        std::memcpy(data, in->file.data() + in->at, n);
        in->at += n;
        return static_cast<int>(n);
    }
    static void skip(void* user, int n) {
        auto* in = static_cast<StbInput*>(user);
        const std::size_t left = in->file.size() - in->at;
        in->at += n > 0 ? std::min(static_cast<std::size_t>(n), left) : 0;
    }
    static int eof(void* user) {
        const auto* in = static_cast<const StbInput*>(user);
        return in->at >= in->file.size() ? 1 : 0;
    }
};

// stb_image: the fastest reader here for TGA (run-length coded too) and most BMPs. Its pixel
// buffer (malloc'd, so g_free can free it) goes to libvips as it is: on this kind of machine
// every fresh megabyte costs page faults.
// Returns nothing when stb cannot read the file (its reason in `error`); throws when the data
// ends early, which no other reader should be asked to hide.
std::optional<VImage> read_with_stb(std::span<const std::uint8_t> file, const char* format,
                                    std::string* error) {
    const stbi_io_callbacks callbacks{&StbInput::read, &StbInput::skip, &StbInput::eof};
    int w = 0, h = 0, channels = 0;
    {
        StbInput header{file};
        if (stbi_info_from_callbacks(&callbacks, &header, &w, &h, &channels) != 0) {
            // A bitmap's negative height only says its rows are stored from the top.
            if (h < 0 && h != std::numeric_limits<int>::min()) h = -h;
            decoder::report_header(w, h, decoder::whole_frame_bytes(w, h, channels, 1));
        }
    }
    StbInput input{file};
    CHandle<stbi_uc, stbi_image_free> pixels(stbi_load_from_callbacks(&callbacks, &input, &w, &h, &channels, 0));
    if (!pixels) {
        *error = stbi_failure_reason();
        return std::nullopt;
    }
    if (input.ran_out) {
        throw std::runtime_error(std::string(format) + ": data ends before the picture does");
    }
    const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                             static_cast<std::size_t>(channels);
    // stb allocates with malloc, which g_free, libvips's release of a stolen buffer, matches.
    VImage image = VImage::new_from_memory_steal(pixels.release(), size, w, h, channels, VIPS_FORMAT_UCHAR);
    // stb gives grey + alpha as two channels; the rest of the pipeline expects 1, 3 or 4.
    if (channels == 2) {
        const VImage grey = image.extract_band(0);
        image = VImage::bandjoin({grey, grey, grey, image.extract_band(1)}).copy_memory();
    }
    return image;
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return b[at] | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// The bits per pixel a Windows bitmap's header gives, or 0 when it has no header of that kind.
int bmp_bits_per_pixel(std::span<const std::uint8_t> file) {
    if (file.size() < 30 || le32(file, 14) < 40) return 0;
    return file[28] | (file[29] << 8);
}

// A bitmap of 2 bits a pixel (four colours from a palette), which Windows CE wrote and
// Pillow reads, but neither stb, nor Qt, nor ImageMagick. Uncompressed only, as the format
// has it; rows from the bottom unless the height is negative. 8-bit RGB.
VImage read_two_bit_bmp(std::span<const std::uint8_t> file) {
    const auto fail = [](const char* why) -> VImage { throw std::runtime_error(std::string("BMP: ") + why); };
    const std::uint32_t header = le32(file, 14);
    if (file.size() < 14 + std::size_t{header} || header < 40) return fail("the header is cut short");
    const auto width = static_cast<std::int32_t>(le32(file, 18));
    const auto signed_height = static_cast<std::int32_t>(le32(file, 22));
    const std::uint32_t compression = le32(file, 30);
    std::uint32_t colours = le32(file, 46);
    if (compression != 0) return fail("2-bit pixels must be stored uncompressed");
    if (width <= 0 || signed_height == 0 || signed_height == std::numeric_limits<std::int32_t>::min()) {
        return fail("bad picture size");
    }
    const bool top_down = signed_height < 0;
    const int height = top_down ? -signed_height : signed_height;
    decoder::report_header(width, height, decoder::whole_frame_bytes(width, height, 3, 1));
    if (colours == 0 || colours > 4) colours = 4;
    const std::size_t palette_at = 14 + std::size_t{header};
    if (file.size() < palette_at + 4 * std::size_t{colours}) return fail("the palette is cut short");
    std::array<std::array<std::uint8_t, 3>, 4> palette{};
    for (std::uint32_t i = 0; i < colours; ++i) {
        const std::uint8_t* entry = file.data() + palette_at + 4 * i;
        palette[i] = {entry[2], entry[1], entry[0]};  // stored blue, green, red
    }
    const std::size_t pixels_at = le32(file, 10);
    const std::size_t stride = (static_cast<std::size_t>(width) * 2 + 31) / 32 * 4;
    if (pixels_at > file.size() || (file.size() - pixels_at) / stride < static_cast<std::size_t>(height)) {
        return fail("data ends before the picture does");
    }
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    CHandle<std::uint8_t, g_free> pixels(static_cast<std::uint8_t*>(g_malloc(size)));
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = file.data() + pixels_at + stride * static_cast<std::size_t>(top_down ? y : height - 1 - y);
        std::uint8_t* out = pixels.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3;
        for (int x = 0; x < width; ++x) {
            const int index = (in[x / 4] >> (6 - 2 * (x % 4))) & 3;
            std::memcpy(out + 3 * x, palette[static_cast<std::size_t>(index)].data(), 3);
        }
    }
    return VImage::new_from_memory_steal(pixels.release(), size, width, height, 3, VIPS_FORMAT_UCHAR);
}

}  // namespace

bool looks_like_tga(std::span<const std::uint8_t> head) {
    if (head.size() < 18) return false;
    const int colour_map = head[1], type = head[2], depth = head[16];
    const bool known_type = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
    const int w = head[12] | (head[13] << 8), h = head[14] | (head[15] << 8);
    return colour_map <= 1 && known_type && w > 0 && h > 0 &&
           (depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32);
}

// Each returns nothing for a file shorter than any of these formats' headers: libvips's
// reader has the last word on it.
constexpr std::size_t kShortestHeader = 18;

std::optional<DecodedPicture> decode_bmp(std::span<const std::uint8_t> file) {
    if (file.size() < kShortestHeader || file[0] != 'B' || file[1] != 'M') return std::nullopt;
    // Qt's reader covers what stb leaves out (run-length coded BMPs), at a third the speed.
    std::string ignored;
    if (auto image = read_with_stb(file, "BMP", &ignored)) return DecodedPicture{*image, {}};
    if (bmp_bits_per_pixel(file) == 2) return DecodedPicture{read_two_bit_bmp(file), {}};
    return DecodedPicture{picture_from_qimage(read_with_qt(file, "bmp")), {}};
}

std::optional<DecodedPicture> decode_ico(std::span<const std::uint8_t> file) {
    if (file.size() < kShortestHeader) return std::nullopt;
    return DecodedPicture{picture_from_qimage(read_with_qt(file, "ico", largest_icon_entry(file))), {}};
}

std::optional<DecodedPicture> decode_pcx(std::span<const std::uint8_t> file) {
    if (file.size() < kShortestHeader || !looks_like_pcx(file)) return std::nullopt;
    const PcxLayout layout = read_pcx_layout(file);
    decoder::report_header(layout.width, layout.height, layout.size());
    // Allocated by GLib, whose allocator libvips frees a stolen buffer with.
    CHandle<std::uint8_t, g_free> pixels(static_cast<std::uint8_t*>(g_malloc(layout.size())));
    read_pcx(file, layout, {pixels.get(), layout.size()});
    return DecodedPicture{VImage::new_from_memory_steal(pixels.release(), layout.size(), layout.width,
                                                        layout.height, layout.bands, VIPS_FORMAT_UCHAR),
                          {}};
}

std::optional<DecodedPicture> decode_pnm(std::span<const std::uint8_t> file) {
    if (file.size() < kShortestHeader) return std::nullopt;
    // Binary PNM: libvips reads it from memory a byte at a time, five times slower; stb reads
    // 16-bit samples with their bytes swapped.
    if (looks_like_binary_pnm(file)) return DecodedPicture{read_binary_pnm(file), {}};
    if (looks_like_plain_pnm(file)) return DecodedPicture{read_plain_pnm(file), {}};
    return std::nullopt;
}

std::optional<DecodedPicture> decode_tga(std::span<const std::uint8_t> file) {
    if (file.size() < kShortestHeader || !looks_like_tga(file)) return std::nullopt;
    // Only when no reader of libvips's own claims it: a TGA header is a weak signature.
    const vips::VSource source = vips::VSource::new_from_memory(file.data(), file.size());
    const bool claimed = vips_foreign_find_load_source(source.get_source()) != nullptr;
    vips_error_clear();
    if (claimed) return std::nullopt;
    std::string error;
    if (auto image = read_with_stb(file, "TGA", &error)) return DecodedPicture{*image, {}};
    throw std::runtime_error("TGA: " + error);
}

}  // namespace lumaro
