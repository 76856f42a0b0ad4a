// Makes the two 12-megapixel HEIC photographs (4032 × 3024) that phones take, once, into a
// folder, and prints their paths: one image encoded whole by x265 with its default wavefront
// substreams (single.heic), and a grid of 512 × 512 tiles, 8 × 6 of them cropped to the picture,
// as phones write it (grid.heic, put together by tests/support/heic_grid.h). With --set, twenty
// such photographs, each of its
// own picture, single images and grids in turn, for the window benchmark. Usage:
//     heic_photos [FOLDER]            (default: bench-corpus/heic)
//     heic_photos --set FOLDER [single|grid]

#include <vips/vips8>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "corpus.h"
#include "support/heic_grid.h"

using vips::VImage;

namespace {

constexpr int kWidth = 4032;
constexpr int kHeight = 3024;
constexpr int kTile = 512;

void write_single(const VImage& photo, const std::filesystem::path& file) {
    photo.heifsave(file.c_str(), VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
}

void write_tiled(const VImage& photo, const std::filesystem::path& file) {
    const std::vector<std::uint8_t> bytes = lumaro::test::heic_grid(photo, kTile);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 1;
    if (argc > 2 && std::strcmp(argv[1], "--set") == 0) {
        // Twenty photographs, single images and grids in turn (or only one of the two), for the
        // window benchmark's held Next. A step must change the screen, and a seed changes only
        // the grain: flipped the other way from one to the next.
        const std::filesystem::path set = argv[2];
        const std::string_view only = argc > 3 ? argv[3] : "";
        if (!only.empty() && only != "single" && only != "grid") {
            std::fprintf(stderr, "the layout is single or grid, not %s\n", argv[3]);
            return 2;
        }
        std::filesystem::create_directories(set);
        for (int i = 0; i < 20; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "photo%02d.heic", i);
            const auto file = set / name;
            if (std::filesystem::exists(file)) continue;
            std::fprintf(stderr, "making %s (once)...\n", file.c_str());
            const VImage photo = lumaro::bench::photo_like(kWidth, kHeight, i + 1)
                                     .flip(i % 2 ? VIPS_DIRECTION_HORIZONTAL : VIPS_DIRECTION_VERTICAL)
                                     .copy_memory();
            const bool single = only.empty() ? i % 2 == 0 : only == "single";
            (single ? write_single : write_tiled)(photo, file);
        }
        std::printf("%s\n", std::filesystem::absolute(set).c_str());
        return 0;
    }
    const std::filesystem::path folder = argc > 1 ? argv[1] : "bench-corpus/heic";
    std::filesystem::create_directories(folder);
    const auto single = folder / "single.heic";
    const auto grid = folder / "grid.heic";
    if (!std::filesystem::exists(single) || !std::filesystem::exists(grid)) {
        std::fprintf(stderr, "making %s (once)...\n", folder.c_str());
        const VImage photo = lumaro::bench::photo_like(kWidth, kHeight, 7).copy_memory();
        write_single(photo, single);
        write_tiled(photo, grid);
    }
    std::printf("%s\n%s\n", std::filesystem::absolute(single).c_str(), std::filesystem::absolute(grid).c_str());
    return 0;
}
