// The decoder's one table of formats: files go to a reader by their content, never by their
// name, and the extensions it reports follow from the readers it has.

#include "decoder/format_table.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cctype>
#include <fstream>
#include <set>
#include <string>
#include <iterator>
#include <vector>

#include "catalogue/format_catalogue.h"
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

// Every row is whole: a newcomer's row that misses a part fails here, not on a user's file.
TEST(FormatTable, EveryRowSaysHowItsFilesAreKnownAndRead) {
    decoder::start_decoding_library();
    std::set<std::string> extensions;
    for (const decoder::FormatRow& row : decoder::format_table()) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_FALSE(row.name.empty());
        EXPECT_NE(row.sniff, nullptr);
        EXPECT_NE(row.available, nullptr);
        ASSERT_FALSE(row.extensions[0].empty());
        for (std::string_view extension : row.extensions) {
            if (extension.empty()) continue;
            EXPECT_TRUE(extension.starts_with('.')) << extension;
            for (char c : extension) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << extension;
            EXPECT_TRUE(extensions.insert(std::string(extension)).second) << extension << " is in two rows";
        }
        // libvips is the last reader of every row whose own reader may hand a file on, so its
        // loader must be one libvips has, in the form the row asks for; and its thumbnail may
        // only be let pick among readers of the format.
        if (row.libvips_loader.empty()) {
            EXPECT_TRUE(row.own != nullptr && row.by_rows == nullptr && row.own_failure == decoder::OwnFailure::final);
            continue;
        }
        const std::string loader(row.libvips_loader);
        EXPECT_NE(vips_type_find("VipsOperation", (loader + "_buffer").c_str()), 0u) << loader;
        if (row.streams) {
            EXPECT_NE(vips_type_find("VipsOperation", (loader + "_source").c_str()), 0u) << loader;
        }
        EXPECT_FALSE(row.libvips_readers[0].empty());
    }
    // The viewer lists what the decoder reads and describes each: the two tables name the same
    // extensions, so no readable format goes unlisted and no listed one lacks a reader.
    std::set<std::string> described;
    for (const auto& format : COMMON_FORMAT_DESCRIPTIONS) described.emplace(format.extension);
    EXPECT_EQ(extensions, described);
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
