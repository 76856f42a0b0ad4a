/*
 * Generates synthetic photographs with libvips and saves them in many formats as input for the
 * benchmarks. One generator draws the pixels, and the two set makers turn its output into files,
 * initialising libvips before they first call it. Whether a file exists is the only test for
 * reuse, so after a change to the generator or to a save option the old files must be deleted by
 * hand. The mixed-format set is rebuilt as a whole, the photo sets one file at a time.
 */
#include "corpus.h"

#include <vips/vips8>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>


namespace lumaro::bench {

using vips::VImage;

// libvips takes angles in degrees, so the waves become gentle slopes: red climbs from 100 in the
// top left corner to about 150 in the bottom right. The caller must have initialised libvips.
VImage photo_like(int w, int h, int seed) {
    const VImage xy = VImage::xyz(w, h);
    const VImage x = xy.extract_band(0) / static_cast<double>(w);
    const VImage y = xy.extract_band(1) / static_cast<double>(h);
    const VImage r = ((x * 6.0).sin() * 0.5 + 0.5) * 200.0 + y * 40.0;
    const VImage g = ((y * 4.0 + x * 2.0).sin() * 0.5 + 0.5) * 180.0 + 30.0;
    const VImage b = ((x * y * 9.0).cos() * 0.5 + 0.5) * 160.0 + 40.0;
    // The seed reaches only this term. The single noise band is added to all three channels alike.
    const VImage grain =
        VImage::gaussnoise(w, h, VImage::option()->set("sigma", 6.0)->set("mean", 0.0)->set("seed", seed));
    // Evaluates the lazy pipeline once into memory, so that several savers can read the result
    // without computing it again.
    return (r.bandjoin(g).bandjoin(b) + grain)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

namespace {

std::vector<char> png_bytes(const VImage& image) {
    size_t size = 0;
    void* data = nullptr;
    vips_image_write_to_buffer(image.get_image(), ".png", &data, &size, nullptr);
    // libvips hands over a GLib allocation, so the bytes are copied out before g_free releases it.
    std::vector<char> bytes(static_cast<char*>(data), static_cast<char*>(data) + size);
    g_free(data);
    return bytes;
}

// Low byte first whatever the host's order, as ICO requires: 0x0120 is written as 20 01.
void put16(std::ofstream& out, std::uint16_t v) { out.put(char(v & 0xff)).put(char(v >> 8)); }
void put32(std::ofstream& out, std::uint32_t v) {
    put16(out, std::uint16_t(v & 0xffff));
    put16(out, std::uint16_t(v >> 16));
}

// An icon with PNG-compressed entries of six sizes, as current icon tools write them.
void write_ico(const VImage& source, const std::filesystem::path& file) {
    const int sizes[] = {16, 32, 48, 64, 128, 256};
    std::vector<std::vector<char>> entries;
    for (int s : sizes) {
        // Forced to an exact square: without it the 3:2 source would come out as about 16 x 11,
        // not the 16 x 16 the directory states.
        entries.push_back(png_bytes(source.thumbnail_image(s, VImage::option()->set("height", s)
                                                              ->set("size", VIPS_SIZE_FORCE))));
    }
    std::ofstream out(file, std::ios::binary);
    put16(out, 0);
    put16(out, 1);
    put16(out, std::uint16_t(entries.size()));
    // Image data starts after the 6-byte header and 16 bytes per entry: 102 for six entries.
    std::uint32_t offset = 6 + 16 * std::uint32_t(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A size has one byte here, and 256 wraps to 0, which ICO reads as 256.
        out.put(char(sizes[i] & 0xff)).put(char(sizes[i] & 0xff)).put(0).put(0);
        put16(out, 1);
        put16(out, 32);
        put32(out, std::uint32_t(entries[i].size()));
        put32(out, offset);
        offset += std::uint32_t(entries[i].size());
    }
    // Must keep the directory's order, since the offsets were summed in it.
    for (const auto& e : entries) out.write(e.data(), std::streamsize(e.size()));
}

}  // namespace

std::vector<CorpusFile> make_corpus(const std::filesystem::path& folder) {
    if (VIPS_INIT("lumaro-bench") != 0) throw std::runtime_error(vips_error_buffer());
    std::filesystem::create_directories(folder);
    const auto at = [&](const char* name) { return folder / name; };

    // Callers index this list: position 0 must stay the JPEG and 7 the BMP.
    std::vector<CorpusFile> files{
        {"JPEG 24 MP", at("photo24.jpg")},   {"PNG 24 MP", at("photo24.png")},
        {"WebP 24 MP", at("photo24.webp")},  {"TIFF 24 MP", at("photo24.tif")},
        {"HEIC 24 MP", at("photo24.heic")},  {"AVIF 24 MP", at("photo24.avif")},
        {"JPEG 2000 24 MP", at("photo24.jp2")}, {"BMP 6 MP", at("photo6.bmp")},
        {"TGA 6 MP", at("photo6.tga")},      {"PCX 6 MP", at("photo6.pcx")},
        {"PPM 6 MP", at("photo6.ppm")},      {"ICO 6 sizes", at("icon.ico")},
    };
    // One missing file causes all twelve to be written again.
    bool complete = true;
    for (const auto& f : files) complete = complete && std::filesystem::exists(f.path);
    if (complete) return files;

    std::fprintf(stderr, "making the benchmark corpus in %s (once)...\n", folder.c_str());
    const VImage big = photo_like(6000, 4000);
    const VImage small = photo_like(3000, 2000);
    big.jpegsave(at("photo24.jpg").c_str(), VImage::option()->set("Q", 90));
    big.pngsave(at("photo24.png").c_str());
    big.webpsave(at("photo24.webp").c_str(), VImage::option()->set("Q", 85));
    big.tiffsave(at("photo24.tif").c_str());
    big.heifsave(at("photo24.heic").c_str(),
                 VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
    // Effort 0 is the encoder's quickest setting.
    big.heifsave(at("photo24.avif").c_str(),
                 VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1)
                     ->set("effort", 0));
    big.jp2ksave(at("photo24.jp2").c_str());
    small.magicksave(at("photo6.bmp").c_str(), VImage::option()->set("format", "bmp"));
    small.magicksave(at("photo6.tga").c_str(), VImage::option()->set("format", "tga"));
    small.magicksave(at("photo6.pcx").c_str(), VImage::option()->set("format", "pcx"));
    small.ppmsave(at("photo6.ppm").c_str());
    write_ico(small, at("icon.ico"));
    return files;
}

// Any extension other than "jpg" gets PNG data.
std::filesystem::path make_photo_set(const std::filesystem::path& folder, const std::string& ext) {
    if (VIPS_INIT("lumaro-bench") != 0) throw std::runtime_error(vips_error_buffer());
    const auto set = folder / ("set-" + ext);
    std::filesystem::create_directories(set);
    for (int i = 0; i < 20; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "photo%02d.%s", i, ext.c_str());
        const auto file = set / name;
        // Checked per file, so an interrupted run continues with the pictures still missing.
        if (std::filesystem::exists(file)) continue;
        // Progress goes to stderr because a caller prints the folders on stdout.
        std::fprintf(stderr, "making %s (once)...\n", file.c_str());
        // Each picture its own: a cache keyed by anything but the file would not help.
        const VImage photo = photo_like(6000, 4000, i + 1).flip(i % 2 ? VIPS_DIRECTION_HORIZONTAL
                                                                       : VIPS_DIRECTION_VERTICAL);
        if (ext == "jpg") {
            photo.jpegsave(file.c_str(), VImage::option()->set("Q", 90));
        } else {
            photo.pngsave(file.c_str());
        }
    }
    return set;
}

}  // namespace lumaro::bench
