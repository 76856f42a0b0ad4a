/*
 * Checks how the table of format descriptions and the set of extensions a decoder knows combine
 * into the list of supported extensions, and how that list turns into filter masks. An extension
 * must be in both to be listed. Most tests pass in a made-up set; the last asks a real decoder
 * process, so it also depends on the codecs that process can load.
 */
#include "catalogue/format_catalogue.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "pipeline/decoder_client.h"

namespace lumaro {
namespace {

using Strings = std::vector<std::string>;

const Strings kAllSorted{".avif", ".bmp",  ".heic", ".ico", ".jfif", ".jp2", ".jpeg", ".jpg",
                         ".pcx",  ".png",  ".ppm",  ".tga", ".tif",  ".tiff", ".webp"};

// Starts from the table itself, so a test only names what it adds or erases.
std::set<std::string> every_table_extension_and(std::initializer_list<std::string> extra) {
    std::set<std::string> known(extra);
    for (const auto& row : COMMON_FORMAT_DESCRIPTIONS) known.emplace(row.extension);
    return known;
}

TEST(FormatCatalogue, AllFifteenKnownGiveCodePointOrderAndSixteenMasks) {
    const auto exts = supported_extensions(every_table_extension_and({".gif", ".svg"}));
    EXPECT_EQ(exts, kAllSorted);  // the table bounds the list: no .gif, no .svg
    // The masks are the extensions in the same order, with the entry for all of them put first: 15
    // extensions give 16 masks.
    EXPECT_EQ(format_masks(exts),
              (Strings{"*.* (All Supported)", "*.avif", "*.bmp", "*.heic", "*.ico", "*.jfif",
                       "*.jp2", "*.jpeg", "*.jpg", "*.pcx", "*.png", "*.ppm", "*.tga", "*.tif",
                       "*.tiff", "*.webp"}));
}

TEST(FormatCatalogue, UnknownExtensionsDropOut) {
    // Without ".heic" 14 of the 15 extensions remain, and the leading mask for all of them brings
    // the masks to 15.
    auto known = every_table_extension_and({});
    known.erase(".heic");
    const auto exts = supported_extensions(known);
    EXPECT_EQ(exts.size(), 14u);
    EXPECT_EQ(std::count(exts.begin(), exts.end(), ".heic"), 0);
    EXPECT_EQ(format_masks(exts).size(), 15u);

    EXPECT_TRUE(supported_extensions({".gif", ".PNG"}).empty());  // exact, case-sensitive
    EXPECT_EQ(format_masks({}), Strings{"*.* (All Supported)"});
}

TEST(FormatCatalogue, DescriptionsComeFromTheTable) {
    EXPECT_EQ(format_description(".png"),
              "Portable Network Graphics (Lossless raster with alpha transparency)");
    // Two spellings of one format must share their description.
    EXPECT_EQ(format_description(".jpg"), format_description(".jpeg"));
    EXPECT_EQ(format_description(".tif"), format_description(".tiff"));
    EXPECT_EQ(format_description(".gif"), "");
}

// The list comes from a decoder process: the viewer's own process loads no codec.
TEST(DecoderExtensions, ThisStackReadsAllFifteen) {
    EXPECT_EQ(supported_extensions(decoder_extensions()), kAllSorted);
}

}  // namespace
}  // namespace lumaro
