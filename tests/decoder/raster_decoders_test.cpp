/*
 * Runs fixture pictures through load_and_resample at 800 x 550 and checks lossless formats sample
 * by sample against a PNG, an icon by its original size, and a cut-off PCX by its exact error.
 */
#include <gtest/gtest.h>
#include <vips/vips8>

#include "pipeline/image_loader.h"
#include "support/picture_vips.h"
#include "support/temp_folder.h"

namespace lumaro {
namespace {

using test::fixture;

// A single band is repeated three times so that a grey decode can be subtracted from an RGB one;
// other band counts pass unchanged.
vips::VImage as_rgb(vips::VImage image) {
    if (image.bands() == 1) image = vips::VImage::bandjoin({image, image, image});
    return image.cast(VIPS_FORMAT_INT);
}

// EXPECT_TRUE does not stop the test, so a failed load still returns here and callers must check
// the pointer before using it.
PayloadPtr load(const char* name) {
    RenderCache cache(12);
    const LoadResult result = load_and_resample(cache, fixture(name), 800, 550);
    EXPECT_TRUE(result.ok()) << name << ": " << result.error;
    return result.payload;
}

TEST(RasterDecoders, LosslessFormatsMatchTheSamePictureAsPng) {
    const struct {
        const char* file;
        const char* reference;
    } cases[] = {
        {"sample.bmp", "sample.png"}, {"sample.pcx", "sample.png"}, {"sample.tga", "sample.png"},
        {"rle.tga", "sample.png"},    {"palette.pcx", "palette.png"}, {"mono.pcx", "mono.png"},
        {"top_down.bmp", "sample.png"},  // rows stored from the top: a negative height
    };
    for (const auto& c : cases) {
        const PayloadPtr got = load(c.file);
        const PayloadPtr want = load(c.reference);
        ASSERT_TRUE(got && want) << c.file;
        ASSERT_EQ(got->display_img.width(), want->display_img.width()) << c.file;
        // The largest difference in any band: samples of 10 and 13 give 3, and one such sample
        // fails the case.
        const double worst = (as_rgb(test::as_vips(got->display_img)) - as_rgb(test::as_vips(want->display_img))).abs().max();
        EXPECT_EQ(worst, 0.0) << c.file;
    }
}

TEST(RasterDecoders, AnIconShowsItsLargestEntry) {
    const PayloadPtr icon = load("multi.ico");
    ASSERT_TRUE(icon);
    // Unequal sides also catch a swapped width and height.
    EXPECT_EQ(icon->orig_w, 32);
    EXPECT_EQ(icon->orig_h, 24);
    EXPECT_EQ(icon->format, "ICO");
}

TEST(RasterDecoders, ATruncatedPcxFailsWithAMessage) {
    // Not through load(), which expects success and would itself fail this test.
    RenderCache cache(12);
    const LoadResult result = load_and_resample(cache, fixture("truncated.pcx"), 800, 550);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error, "PCX: data ends before the picture does");
}

}  // namespace
}  // namespace lumaro
