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
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.filename().string());
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

QImage read_with_qt(const std::vector<std::uint8_t>& bytes, const char* format, bool largest) {
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoTransform(false);

    QImage best;
    const int count = largest ? std::max(reader.imageCount(), 1) : 1;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && !reader.jumpToImage(i)) break;
        QImage image = reader.read();
        if (image.isNull()) {
            if (best.isNull()) throw std::runtime_error(reader.errorString().toStdString());
            break;
        }
        if (best.isNull() || image.width() * image.height() > best.width() * best.height()) {
            best = std::move(image);
        }
    }
    return best;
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

DecodedPicture read_tga(const std::vector<std::uint8_t>& bytes) {
    int w = 0, h = 0, channels = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 0),
        stbi_image_free);
    if (!pixels) throw std::runtime_error(std::string("TGA: ") + stbi_failure_reason());
    // stb gives grey + alpha as two channels; the rest of the pipeline expects 1, 3 or 4.
    VImage image = picture_from_rows(pixels.get(), static_cast<std::size_t>(w) * static_cast<std::size_t>(channels),
                                     w, h, channels);
    if (channels == 2) {
        const VImage grey = image.extract_band(0);
        image = VImage::bandjoin({grey, grey, grey, image.extract_band(1)}).copy_memory();
    }
    return {image, "TGA"};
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
        return DecodedPicture{picture_from_qimage(read_with_qt(read_file(file), "bmp", false)), "BMP"};
    }
    if (head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0) {
        return DecodedPicture{picture_from_qimage(read_with_qt(read_file(file), "ico", true)), "ICO"};
    }
    if (looks_like_pcx(view)) {
        const auto bytes = read_file(file);
        const PcxPicture pcx = read_pcx(bytes);
        return DecodedPicture{picture_from_rows(pcx.pixels.data(),
                                                static_cast<std::size_t>(pcx.width) * static_cast<std::size_t>(pcx.bands),
                                                pcx.width, pcx.height, pcx.bands),
                              "PCX"};
    }
    if (looks_like_tga(view)) return read_tga(read_file(file));
    return std::nullopt;
}

}  // namespace lumaro
