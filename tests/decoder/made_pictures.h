#pragma once

// Small pictures made at test time in the formats and layouts the decoder must read, each
// with pixel values known in advance.

#include <libheif/heif.h>
#include <tiffio.h>
#include <vips/vips8>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumaro::test {

using vips::VImage;
using Bytes = std::string;

// A picture that owns a copy of `rows` (libvips's copy_memory keeps pointing at memory it
// did not allocate).
inline VImage from_rows(const std::vector<std::uint8_t>& rows, int w, int h, int bands) {
    void* copy = g_memdup2(rows.data(), rows.size());
    return VImage::new_from_memory_steal(copy, rows.size(), w, h, bands, VIPS_FORMAT_UCHAR);
}

// Smooth colour with grain, so that compressed formats hold real data that damage can break.
inline VImage textured(int w, int h) {
    const VImage xy = VImage::xyz(w, h);
    const VImage x = xy.extract_band(0) / static_cast<double>(w);
    const VImage y = xy.extract_band(1) / static_cast<double>(h);
    const VImage rgb = (x * 200.0 + 20.0).bandjoin(y * 180.0 + 30.0).bandjoin((x + y) * 90.0 + 20.0);
    const VImage grain = VImage::gaussnoise(w, h, VImage::option()->set("sigma", 12.0)->set("mean", 0.0)->set("seed", 11));
    return (rgb + grain)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

// Flat blocks of 16 x 16 pixels in a few colours: exact through chroma subsampling and
// lossless coding, and far apart enough to tell a wrong scale or channel order.
inline VImage blocks(int w, int h) {
    static constexpr std::array<std::array<int, 3>, 6> kColours{
        {{200, 30, 40}, {20, 180, 60}, {40, 60, 210}, {250, 250, 250}, {10, 10, 10}, {128, 100, 30}}};
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const auto& c = kColours[static_cast<std::size_t>((x / 16 + 2 * (y / 16)) % kColours.size())];
            for (int b = 0; b < 3; ++b) pixels[(static_cast<std::size_t>(y) * w + x) * 3 + b] = static_cast<std::uint8_t>(c[b]);
        }
    }
    return from_rows(pixels, w, h, 3).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

inline VImage solid(int w, int h, std::array<int, 3> rgb) {
    return (VImage::black(w, h, VImage::option()->set("bands", 3)) +
            std::vector<double>{double(rgb[0]), double(rgb[1]), double(rgb[2])})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

inline Bytes encoded(const VImage& image, const char* suffix, vips::VOption* options = nullptr) {
    void* data = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &data, &size, options);
    Bytes bytes(static_cast<char*>(data), size);
    g_free(data);
    return bytes;
}

// The 8-bit samples of a picture in memory, row by row.
inline std::vector<std::uint8_t> samples(const VImage& image) {
    const VImage memory = image.cast(VIPS_FORMAT_UCHAR).copy_memory();
    std::size_t size = 0;
    const auto* data = static_cast<const std::uint8_t*>(memory.data());
    size = static_cast<std::size_t>(memory.width()) * memory.height() * memory.bands();
    return {data, data + size};
}

inline void put16(Bytes& b, unsigned v) { b += char(v & 0xff); b += char((v >> 8) & 0xff); }
inline void put32(Bytes& b, unsigned v) { put16(b, v & 0xffff); put16(b, v >> 16); }

// Truevision TGA, 24-bit, top-left origin; run-length coded as raw packets of up to 128 pixels.
inline Bytes tga(const VImage& rgb, bool rle) {
    const auto s = samples(rgb);
    const int w = rgb.width(), h = rgb.height();
    Bytes b;
    b += char(0); b += char(0); b += char(rle ? 10 : 2);
    b += Bytes(5, '\0');
    put16(b, 0); put16(b, 0); put16(b, unsigned(w)); put16(b, unsigned(h));
    b += char(24); b += char(0x20);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (rle && x % 128 == 0) b += char(std::min(128, w - x) - 1);
            const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
            b += char(s[i + 2]); b += char(s[i + 1]); b += char(s[i]);
        }
    }
    return b;
}

// Windows BMP, 24-bit, bottom-up rows padded to four bytes.
inline Bytes bmp(const VImage& rgb) {
    const auto s = samples(rgb);
    const int w = rgb.width(), h = rgb.height();
    const unsigned row = (unsigned(w) * 3 + 3) & ~3u;
    Bytes b = "BM";
    put32(b, 54 + row * unsigned(h)); put32(b, 0); put32(b, 54);
    put32(b, 40); put32(b, unsigned(w)); put32(b, unsigned(h)); put16(b, 1); put16(b, 24);
    put32(b, 0); put32(b, row * unsigned(h)); put32(b, 2835); put32(b, 2835); put32(b, 0); put32(b, 0);
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
            b += char(s[i + 2]); b += char(s[i + 1]); b += char(s[i]);
        }
        b += Bytes(row - unsigned(w) * 3, '\0');
    }
    return b;
}

// Binary PGM (1 band) or PPM (3 bands) with samples scaled to `maxval`; 16-bit samples are
// big-endian, as the format has them. At 65535 each sample also gets a small offset that
// still rounds back to its 8-bit value, so that its two bytes differ and a reader that swaps
// them shows noise.
inline Bytes pnm(const VImage& image, unsigned maxval) {
    const auto s = samples(image);
    Bytes b = (image.bands() == 1 ? "P5\n" : "P6\n") + std::to_string(image.width()) + " " +
              std::to_string(image.height()) + "\n" + std::to_string(maxval) + "\n";
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned scaled = (s[i] * maxval + 127) / 255;
        if (maxval == 65535) {
            const int offset = static_cast<int>(i * 37 % 201) - 100;
            scaled = static_cast<unsigned>(std::clamp(static_cast<int>(scaled) + offset, 0, 65535));
        }
        if (maxval > 255) b += char(scaled >> 8);
        b += char(scaled & 0xff);
    }
    return b;
}

inline std::filesystem::path write_file(const std::filesystem::path& file, const Bytes& bytes) {
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

// One directory of a TIFF written with libtiff: `bits` per sample (packed, most significant
// bit first; 24 and 32-bit samples as whole bytes), grey or RGB, contiguous or one plane per
// channel, strips or 16 x 16 tiles, with or without a photometric interpretation. 8-bit source
// samples are scaled to the depth; with `floating`, 16 or 32-bit IEEE samples in 0..1.
struct TiffLayout {
    int bits = 8;
    bool planar = false;
    bool tiled = false;
    bool floating = false;
    bool photometric = true;
};

inline std::uint16_t half_of(float v) {
    if (v <= 0.0f) return 0;
    int exponent = 0;
    const float mantissa = std::frexp(v, &exponent);  // v = mantissa * 2^exponent, mantissa in [0.5, 1)
    const int biased = exponent - 1 + 15;
    const auto fraction = static_cast<std::uint16_t>(std::lround((mantissa * 2.0f - 1.0f) * 1024.0f));
    if (fraction == 1024) return static_cast<std::uint16_t>((biased + 1) << 10);
    return static_cast<std::uint16_t>((biased << 10) | fraction);
}

inline void write_tiff_directory(TIFF* tiff, const VImage& image, TiffLayout layout) {
    const int w = image.width(), h = image.height(), bands = image.bands();
    const auto s = samples(image);
    const int bits = layout.bits;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, bands);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    if (layout.photometric) {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                     bands == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    }
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, layout.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    if (layout.floating) TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);

    const int planes = layout.planar ? bands : 1;
    const int per_pixel = layout.planar ? 1 : bands;
    // Packs the samples of rows y0..y1, columns x0..x1 of one plane into bytes.
    const auto pack = [&](int plane, int x0, int x1, int y0, int y1) {
        std::vector<std::uint8_t> out;
        for (int y = y0; y < y1; ++y) {
            std::uint32_t acc = 0;
            int held = 0;
            const auto flush_row = [&] {
                if (held > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - held)));
                acc = 0;
                held = 0;
            };
            for (int x = x0; x < x1; ++x) {
                for (int c = 0; c < per_pixel; ++c) {
                    const int band = layout.planar ? plane : c;
                    const std::uint8_t v8 = (y < h && x < w) ? s[(static_cast<std::size_t>(y) * w + x) * bands + band] : 0;
                    // Whole samples in the file's (little-endian) order.
                    const auto put = [&](std::uint32_t v, int bytes) {
                        for (int i = 0; i < bytes; ++i)
                            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
                    };
                    if (layout.floating && bits == 16) {
                        put(half_of(v8 / 255.0f), 2);
                        continue;
                    }
                    if (layout.floating) {
                        std::uint32_t single = 0;
                        const float f = v8 / 255.0f;
                        std::memcpy(&single, &f, sizeof single);
                        put(single, 4);
                        continue;
                    }
                    if (bits == 32) {
                        put(v8 * 0x01010101u, 4);  // 255 is the full range
                        continue;
                    }
                    const std::uint32_t max = (1u << bits) - 1;
                    const std::uint32_t v = (v8 * max + 127) / 255;
                    if (bits == 24) {
                        // Whole bytes in the file's (little-endian) order, as libtiff keeps
                        // them; an offset that still rounds back to the 8-bit value makes the
                        // three bytes differ, so that a reader taking them in the wrong order
                        // shows it.
                        put(std::min<std::uint32_t>(v + static_cast<std::uint32_t>(x * 997 % 30000),
                                                    max),
                            3);
                        continue;
                    }
                    for (int bit = bits - 1; bit >= 0; --bit) {
                        acc = (acc << 1) | ((v >> bit) & 1u);
                        if (++held == 8) {
                            out.push_back(static_cast<std::uint8_t>(acc));
                            acc = 0;
                            held = 0;
                        }
                    }
                }
            }
            flush_row();
        }
        return out;
    };
    if (layout.tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
        for (int plane = 0; plane < planes; ++plane) {
            for (int ty = 0; ty < h; ty += 16) {
                for (int tx = 0; tx < w; tx += 16) {
                    auto tile = pack(plane, tx, tx + 16, ty, ty + 16);
                    TIFFWriteTile(tiff, tile.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0,
                                  static_cast<std::uint16_t>(plane));
                }
            }
        }
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, h);
        for (int plane = 0; plane < planes; ++plane) {
            auto strip = pack(plane, 0, w, 0, h);
            TIFFWriteEncodedStrip(tiff, static_cast<std::uint32_t>(plane), strip.data(),
                                  static_cast<tmsize_t>(strip.size()));
        }
    }
    TIFFWriteDirectory(tiff);
}

inline std::filesystem::path write_tiff(const std::filesystem::path& file, const std::vector<VImage>& pages,
                                        TiffLayout layout = {}) {
    TIFF* tiff = TIFFOpen(file.c_str(), "w");
    if (tiff == nullptr) throw std::runtime_error("cannot write " + file.string());
    for (const auto& page : pages) write_tiff_directory(tiff, page, layout);
    TIFFClose(tiff);
    return file;
}

// A little-endian TIFF laid out by hand, with its directory's entries in the order given (the
// format asks for them sorted; libtiff reads them in any order, with a warning) and one strip
// after it. Each entry holds one value; an entry of tag 273 (the strip's offset) is given the
// strip's place.
struct TiffEntry {
    std::uint16_t tag;
    std::uint16_t type;  // 3 SHORT, 4 LONG, or a type the format does not define
    std::uint32_t value;
};

inline Bytes tiff_by_hand(const std::vector<TiffEntry>& entries, const Bytes& strip) {
    Bytes b = "II*";
    b += '\0';
    put32(b, 8);
    put16(b, static_cast<unsigned>(entries.size()));
    const auto strip_at = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
    for (const TiffEntry& e : entries) {
        put16(b, e.tag);
        put16(b, e.type);
        put32(b, 1);
        const std::uint32_t value = e.tag == TIFFTAG_STRIPOFFSETS ? strip_at : e.value;
        if (e.type == 3) {
            put16(b, value);
            put16(b, 0);
        } else {
            put32(b, value);
        }
    }
    put32(b, 0);  // no further directory
    return b + strip;
}

// HEIF or AVIF holding `images` (the first the primary unless `primary` says otherwise), each
// with `bits` per sample, and a thumbnail of the primary in another colour when asked for.
struct HeifImage {
    VImage picture;
    int bits = 8;
};

inline void heif_check(heif_error e) {
    if (e.code != heif_error_Ok) throw std::runtime_error(e.message);
}

inline heif_image* heif_picture(const VImage& picture, int bits) {
    heif_image* image = nullptr;
    const bool deep = bits > 8;
    heif_check(heif_image_create(picture.width(), picture.height(), heif_colorspace_RGB,
                                 deep ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB, &image));
    heif_check(heif_image_add_plane(image, heif_channel_interleaved, picture.width(), picture.height(), bits));
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const auto s = samples(picture);
    const std::uint32_t max = (1u << bits) - 1;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width() * 3; ++x) {
            const std::uint8_t v8 = s[static_cast<std::size_t>(y) * picture.width() * 3 + x];
            if (deep) {
                const std::uint32_t v = (v8 * max + 127) / 255;
                plane[y * stride + 2 * x] = static_cast<std::uint8_t>(v & 0xff);
                plane[y * stride + 2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            } else {
                plane[y * stride + x] = v8;
            }
        }
    }
    return image;
}

// The file of a context, as libheif writes it.
inline Bytes heif_bytes(heif_context* context) {
    Bytes bytes;
    heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* user) {
                           static_cast<Bytes*>(user)->append(static_cast<const char*>(data), size);
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                       }};
    heif_check(heif_context_write(context, &writer, &bytes));
    return bytes;
}

// One image, which it releases, as an HEIC file at `quality`, with x265's chroma layout
// ("420", "422", "444") where one is named.
inline Bytes heic_file(heif_image* image, int quality, const char* chroma = nullptr) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_check(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder));
    heif_encoder_set_lossy_quality(encoder, quality);
    if (chroma != nullptr) heif_check(heif_encoder_set_parameter_string(encoder, "chroma", chroma));
    heif_check(heif_context_encode_image(context, image, encoder, nullptr, nullptr));
    heif_encoder_release(encoder);
    heif_image_release(image);
    Bytes bytes = heif_bytes(context);
    heif_context_free(context);
    return bytes;
}

inline Bytes heif_file(heif_compression_format compression, const std::vector<HeifImage>& images, int primary = 0,
                       const VImage* thumbnail = nullptr, heif_orientation orientation = heif_orientation_normal) {
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = orientation;
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_check(heif_context_get_encoder_for_format(context, compression, &encoder));
    heif_encoder_set_lossy_quality(encoder, 95);
    std::vector<heif_image_handle*> handles;
    for (const auto& i : images) {
        heif_image* image = heif_picture(i.picture, i.bits);
        heif_image_handle* handle = nullptr;
        heif_check(heif_context_encode_image(context, image, encoder, options, &handle));
        heif_image_release(image);
        handles.push_back(handle);
    }
    heif_context_set_primary_image(context, handles[static_cast<std::size_t>(primary)]);
    if (thumbnail != nullptr) {
        heif_image* image = heif_picture(*thumbnail, 8);
        heif_image_handle* handle = nullptr;
        heif_check(heif_context_encode_image(context, image, encoder, nullptr, &handle));
        heif_check(heif_context_assign_thumbnail(context, handles[static_cast<std::size_t>(primary)], handle));
        heif_image_release(image);
        heif_image_handle_release(handle);
    }
    for (auto* h : handles) heif_image_handle_release(h);
    heif_encoder_release(encoder);
    heif_encoding_options_free(options);
    Bytes bytes = heif_bytes(context);
    heif_context_free(context);
    return bytes;
}

}  // namespace lumaro::test
