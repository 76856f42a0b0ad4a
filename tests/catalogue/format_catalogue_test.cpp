#include "catalogue/format_catalogue.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "pipeline/image_library.h"

namespace lumaro {
namespace {

using Strings = std::vector<std::string>;

const Strings kAllSorted{".avif", ".bmp",  ".heic", ".ico", ".jfif", ".jp2", ".jpeg", ".jpg",
                         ".pcx",  ".png",  ".ppm",  ".tga", ".tif",  ".tiff", ".webp"};

std::set<std::string> every_table_extension_and(std::initializer_list<std::string> extra) {
    std::set<std::string> known(extra);
    for (const auto& row : COMMON_FORMAT_DESCRIPTIONS) known.emplace(row.extension);
    return known;
}

TEST(FormatCatalogue, AllFifteenKnownGiveCodePointOrderAndSixteenMasks) {
    const auto exts = supported_extensions(every_table_extension_and({".gif", ".svg"}));
    EXPECT_EQ(exts, kAllSorted);  // the table bounds the list: no .gif, no .svg
    EXPECT_EQ(format_masks(exts),
              (Strings{"*.* (All Supported)", "*.avif", "*.bmp", "*.heic", "*.ico", "*.jfif",
                       "*.jp2", "*.jpeg", "*.jpg", "*.pcx", "*.png", "*.ppm", "*.tga", "*.tif",
                       "*.tiff", "*.webp"}));
}

TEST(FormatCatalogue, UnknownExtensionsDropOut) {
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
    EXPECT_EQ(format_description(".jpg"), format_description(".jpeg"));
    EXPECT_EQ(format_description(".tif"), format_description(".tiff"));
    EXPECT_EQ(format_description(".gif"), "");
}

TEST(LibraryExtensions, ThisStackReadsAllFifteen) {
    EXPECT_EQ(supported_extensions(library_extensions()), kAllSorted);
}

// Blocks libvips loaders by class name for one test, as a stack without them would be.
class BlockedLoaders {
public:
    explicit BlockedLoaders(std::initializer_list<const char*> names) : names_(names) {
        start_image_library();
        for (const char* n : names_) vips_operation_block_set(n, TRUE);
    }
    ~BlockedLoaders() {
        for (const char* n : names_) vips_operation_block_set(n, FALSE);
    }

private:
    std::vector<const char*> names_;
};

TEST(LibraryExtensions, AMissingLoaderTakesItsExtensionsAway) {
    {
        // ImageMagick 6's loader, and 7's (Debian 13).
        BlockedLoaders blocked{"VipsForeignLoadMagick", "VipsForeignLoadMagick7"};
        EXPECT_EQ(supported_extensions(library_extensions()),
                  (Strings{".avif", ".heic", ".jfif", ".jp2", ".jpeg", ".jpg", ".png", ".ppm",
                           ".tif", ".tiff", ".webp"}));
    }
    {
        // ImageMagick reads HEIC and AVIF too, so both readers have to go.
        BlockedLoaders blocked{"VipsForeignLoadMagick", "VipsForeignLoadMagick7", "VipsForeignLoadHeif"};
        const auto exts = supported_extensions(library_extensions());
        EXPECT_EQ(exts, (Strings{".jfif", ".jp2", ".jpeg", ".jpg", ".png", ".ppm", ".tif",
                                 ".tiff", ".webp"}));
        EXPECT_EQ(format_masks(exts).size(), 10u);
    }
    EXPECT_EQ(supported_extensions(library_extensions()), kAllSorted);
}

}  // namespace
}  // namespace lumaro
