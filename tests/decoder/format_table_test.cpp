// The decoder's one table of formats: files go to a reader by their content, never by their
// name, and the extensions it reports follow from the readers it has.

#include "decoder/format_table.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <fstream>
#include <iterator>
#include <vector>

#include "decoder/decoding_library.h"
#include "support/temp_folder.h"

namespace lumaro {
namespace {

std::vector<std::uint8_t> bytes_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FormatTable, FilesAreRecognisedByTheirContent) {
    const struct {
        const char* file;
        const char* format;  // null: no reader of the decoder's takes it
    } cases[] = {
        {"sample.avif", "AVIF"}, {"sample.heic", "HEIF"},
        {"sample.bmp", "BMP"},   {"sample.ico", "ICO"},    {"sample.jfif", "JPEG"},
        {"sample.jpg", "JPEG"},  {"sample.jp2", "JPEG2000"}, {"sample.pcx", "PCX"},
        {"sample.png", "PNG"},   {"sample.ppm", "PPM"},    {"sample.tga", "TGA"},
        {"rle.tga", "TGA"},      {"sample.tif", "TIFF"},   {"sample.webp", "WEBP"},
        {"png_named.jpg", "PNG"}, {"not_a_picture.jpg", nullptr},
    };
    for (const auto& c : cases) {
        const auto file = bytes_of(test::fixture(c.file));
        const decoder::FormatRow* row = decoder::sniff_format(file);
        if (c.format == nullptr) {
            EXPECT_EQ(row, nullptr) << c.file;
        } else {
            ASSERT_NE(row, nullptr) << c.file;
            EXPECT_EQ(row->name, c.format) << c.file;
        }
    }
    // Formats libvips could read but the viewer does not list never reach a reader.
    EXPECT_EQ(decoder::sniff_format(std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a'}), nullptr);
    EXPECT_EQ(decoder::sniff_format(std::vector<std::uint8_t>{'%', 'P', 'D', 'F', '-', '1', '.', '4'}), nullptr);
}

TEST(FormatTable, EveryExtensionIsReadOnThisStack) {
    decoder::start_decoding_library();
    EXPECT_EQ(decoder::readable_extensions(),
              ".avif .heic .jpg .jpeg .jfif .jp2 .png .webp .tif .tiff .bmp .ico .pcx .ppm .tga");
}

TEST(FormatTable, AMissingReaderTakesItsExtensionsAway) {
    decoder::start_decoding_library();
    vips_operation_block_set("VipsForeignLoadJpeg", TRUE);
    vips_operation_block_set("VipsForeignLoadWebp", TRUE);
    const std::string without = decoder::readable_extensions();
    vips_operation_block_set("VipsForeignLoadJpeg", FALSE);
    vips_operation_block_set("VipsForeignLoadWebp", FALSE);
    EXPECT_EQ(without, ".avif .heic .jp2 .png .tif .tiff .bmp .ico .pcx .ppm .tga");
}

}  // namespace
}  // namespace lumaro
