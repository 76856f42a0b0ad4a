#include "pipeline/raster_decoders.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <glib.h>
#include <stb/stb_image.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "pipeline/pcx_reader.h"

namespace lumaro {

using vips::VImage;

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open " + file.filename().string());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Copies tightly packed rows into a picture that owns its memory.
VImage picture_from_rows(const std::uint8_t* rows, std::size_t stride, int width, int height,
                         int bands) {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(bands);
    const std::size_t size = row_bytes * static_cast<std::size_t>(height);
    auto* pixels = static_cast<std::uint8_t*>(g_malloc(size));
    for (int y = 0; y < height; ++y) {
        std::memcpy(pixels + row_bytes * static_cast<std::size_t>(y),
                    rows + stride * static_cast<std::size_t>(y), row_bytes);
    }
    return VImage::new_from_memory_steal(pixels, size, width, height, bands, VIPS_FORMAT_UCHAR);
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
int largest_icon_entry(const std::vector<std::uint8_t>& bytes) {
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

QImage read_with_qt(const std::vector<std::uint8_t>& bytes, const char* format, int entry = 0) {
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

// TGA has no signature; these header fields are what a real one has.
bool looks_like_tga(std::span<const std::uint8_t> head) {
    if (head.size() < 18) return false;
    const int colour_map = head[1], type = head[2], depth = head[16];
    const bool known_type = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
    const int w = head[12] | (head[13] << 8), h = head[14] | (head[15] << 8);
    return colour_map <= 1 && known_type && w > 0 && h > 0 &&
           (depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32);
}

// stb_image: the fastest reader here for TGA (run-length coded too) and most BMPs. It reads
// the file in small pieces, and its pixel buffer (malloc'd, so g_free can free it) goes to
// libvips as it is: on this kind of machine every fresh megabyte costs page faults.
std::optional<VImage> read_with_stb(const std::filesystem::path& file, std::string* error) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!in) throw std::runtime_error("cannot open " + file.filename().string());
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_file(in.get(), &w, &h, &channels, 0);
    if (pixels == nullptr) {
        *error = stbi_failure_reason();
        return std::nullopt;
    }
    const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                             static_cast<std::size_t>(channels);
    VImage image = VImage::new_from_memory_steal(pixels, size, w, h, channels, VIPS_FORMAT_UCHAR);
    // stb gives grey + alpha as two channels; the rest of the pipeline expects 1, 3 or 4.
    if (channels == 2) {
        const VImage grey = image.extract_band(0);
        image = VImage::bandjoin({grey, grey, grey, image.extract_band(1)}).copy_memory();
    }
    return image;
}

}  // namespace

std::optional<DecodedPicture> decode_raster(const std::filesystem::path& file) {
    std::array<std::uint8_t, 128> head{};
    {
        std::ifstream in(file, std::ios::binary);
        in.read(reinterpret_cast<char*>(head.data()), head.size());
        if (in.gcount() < 18) return std::nullopt;
    }
    const std::span<const std::uint8_t> view(head);

    if (head[0] == 'B' && head[1] == 'M') {
        // Qt's reader covers what stb leaves out (run-length coded BMPs), at a third the speed.
        std::string ignored;
        if (auto image = read_with_stb(file, &ignored)) return DecodedPicture{*image, "BMP"};
        return DecodedPicture{picture_from_qimage(read_with_qt(read_file(file), "bmp")), "BMP"};
    }
    if (head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0) {
        const auto bytes = read_file(file);
        return DecodedPicture{picture_from_qimage(read_with_qt(bytes, "ico", largest_icon_entry(bytes))),
                              "ICO"};
    }
    if (looks_like_pcx(view)) {
        const auto bytes = read_file(file);
        const PcxLayout layout = read_pcx_layout(bytes);
        std::unique_ptr<std::uint8_t, void (*)(void*)> pixels(
            static_cast<std::uint8_t*>(g_malloc(layout.size())), g_free);
        read_pcx(bytes, layout, {pixels.get(), layout.size()});
        return DecodedPicture{VImage::new_from_memory_steal(pixels.release(), layout.size(), layout.width,
                                                            layout.height, layout.bands, VIPS_FORMAT_UCHAR),
                              "PCX"};
    }
    // Only when no reader of libvips's own claims it: a TGA header is a weak signature.
    const auto magick_only = [&] {
        const char* loader = vips_foreign_find_load(file.c_str());
        vips_error_clear();
        return loader != nullptr && std::string_view(loader).starts_with("VipsForeignLoadMagick");
    };
    if (looks_like_tga(view) && magick_only()) {
        std::string error;
        if (auto image = read_with_stb(file, &error)) return DecodedPicture{*image, "TGA"};
        throw std::runtime_error("TGA: " + error);
    }
    return std::nullopt;
}

}  // namespace lumaro
