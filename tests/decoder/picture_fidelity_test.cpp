// The picture shown is the file's own: its first page or primary image at every box size,
// every sample depth at its right values, and layouts that libvips refuses read by the next
// reader that knows the format. Fixtures are made here with known pixel values, and each
// result is compared with a reference by its pixels.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <QImage>
#include <libheif/heif_version.h>

#include "decoder/decoding_library.h"
#include "decoder/heif_reader.h"
#if defined(LUMARO_HEVC_BEFORE_LIBHEIF_1_16)
#include "decoder/before_libheif_1_16/hevc_threads.h"
#endif
#include "decoder/jpeg2000_reader.h"
#include "decoder/made_pictures.h"
#include "pipeline/image_loader.h"
#include "support/heic_grid.h"
#include "support/picture_vips.h"
#include "support/temp_folder.h"

namespace lumaro {
namespace {

using test::Bytes;
using vips::VImage;

LoadResult load(const std::filesystem::path& file, int box_w = 4000, int box_h = 4000) {
    RenderCache cache(12);
    return load_and_resample(cache, file, box_w, box_h);
}

// Any 8-bit picture as RGB, so that grey, RGB and RGBA results compare alike.
VImage as_rgb(VImage image) {
    if (image.bands() == 2 || image.bands() == 4) image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
    if (image.bands() == 1) image = VImage::bandjoin({image, image, image});
    return image.cast(VIPS_FORMAT_INT);
}

double worst_difference(const VImage& got, const VImage& want) {
    if (got.width() != want.width() || got.height() != want.height()) return 1e9;
    return (as_rgb(got) - as_rgb(want)).abs().max();
}

// The mean colour of a result, to tell which of several flat pictures it shows.
std::array<double, 3> mean_colour(const VImage& image) {
    const VImage rgb = as_rgb(image);
    return {rgb.extract_band(0).avg(), rgb.extract_band(1).avg(), rgb.extract_band(2).avg()};
}

bool looks_like(const VImage& image, std::array<int, 3> colour) {
    const auto mean = mean_colour(image);
    for (int b = 0; b < 3; ++b) {
        if (std::abs(mean[static_cast<std::size_t>(b)] - colour[static_cast<std::size_t>(b)]) > 12) return false;
    }
    return true;
}

VImage qt_reference(const Bytes& bytes) {
    QImage image = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()))
                       .convertToFormat(QImage::Format_RGB888);
    std::vector<std::uint8_t> rows;
    for (int y = 0; y < image.height(); ++y) {
        rows.insert(rows.end(), image.constScanLine(y), image.constScanLine(y) + image.width() * 3);
    }
    return test::from_rows(rows, image.width(), image.height(), 3);
}

VImage heif_reference(const Bytes& bytes) {
    heif_context* context = heif_context_alloc();
    test::heif_check(heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr));
    heif_image_handle* handle = nullptr;
    test::heif_check(heif_context_get_primary_image_handle(context, &handle));
    heif_decoding_options* options = heif_decoding_options_alloc();
    options->convert_hdr_to_8bit = 1;
    // libheif's own HEVC decoder, not the one on several threads that the decoder registers
    // with libheif 1.15 (later releases thread their own, and know no such name).
#if LIBHEIF_NUMERIC_VERSION < ((1 << 24) | (16 << 16))
    if (heif_have_decoder_for_format(heif_compression_HEVC)) options->decoder_id = "libde265";
#endif
    heif_image* image = nullptr;
    test::heif_check(heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options));
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    const int w = heif_image_get_primary_width(image), h = heif_image_get_primary_height(image);
    std::vector<std::uint8_t> rows;
    for (int y = 0; y < h; ++y) rows.insert(rows.end(), plane + y * stride, plane + y * stride + w * 3);
    heif_image_release(image);
    heif_decoding_options_free(options);
    heif_image_handle_release(handle);
    heif_context_free(context);
    return test::from_rows(rows, w, h, 3);
}

constexpr std::array<int, 3> kRed{220, 20, 20}, kBlue{20, 20, 220}, kGreen{20, 200, 20};

TEST(FirstPicture, IsShownAtEveryBoxSizeWhateverElseTheFileHolds) {
    const test::TempFolder folder;
    const auto at = [&](const char* name) { return folder.path() / name; };
    const VImage red = test::solid(200, 150, kRed);
    const VImage green_thumbnail = test::solid(100, 75, kGreen);
    const struct {
        const char* what;
        std::filesystem::path file;
    } cases[] = {
        // Pages that halve in size, as a pyramid's would, but holding other pictures.
        {"TIFF, pages of halving size",
         test::write_tiff(at("halving.tif"), {red, test::solid(100, 75, kBlue), test::solid(50, 37, kGreen)})},
        {"TIFF, pages of one size", test::write_tiff(at("pages.tif"), {red, test::solid(200, 150, kBlue)})},
        {"animated WebP",
         test::write_file(at("animated.webp"),
                          test::encoded(red.join(test::solid(200, 150, kBlue), VIPS_DIRECTION_VERTICAL),
                                        ".webp", VImage::option()->set("page_height", 150)->set("lossless", true)))},
        // Another image before the primary one, and a thumbnail of another colour.
        {"HEIC, several images and a thumbnail",
         test::write_file(at("several.heic"),
                          test::heif_file(heif_compression_HEVC, {{test::solid(200, 150, kBlue)}, {red}}, 1,
                                          &green_thumbnail))},
        {"AVIF, several images and a thumbnail",
         test::write_file(at("several.avif"),
                          test::heif_file(heif_compression_AV1, {{test::solid(200, 150, kBlue)}, {red}}, 1,
                                          &green_thumbnail))},
    };
    for (const auto& c : cases) {
        for (const auto& [box_w, box_h] : {std::pair{40, 30}, std::pair{120, 90}, std::pair{800, 550}}) {
            const LoadResult result = load(c.file, box_w, box_h);
            ASSERT_TRUE(result.ok()) << c.what << ": " << result.error;
            EXPECT_EQ(result.payload->orig_w, 200) << c.what;
            EXPECT_EQ(result.payload->orig_h, 150) << c.what;
            const auto mean = mean_colour(test::as_vips(result.payload->display_img));
            EXPECT_TRUE(looks_like(test::as_vips(result.payload->display_img), kRed))
                << c.what << ", box " << box_w << " x " << box_h << ": mean colour " << mean[0] << ", " << mean[1]
                << ", " << mean[2];
        }
    }
}

// Files that hold the same picture at several resolutions are fitted from a level that is
// at least as large as the fit, never from a smaller one.
TEST(FirstPicture, PyramidsGiveTheWholePictureAtItsFit) {
    const test::TempFolder folder;
    const VImage picture = test::textured(1024, 768);
    const struct {
        const char* what;
        std::filesystem::path file;
    } cases[] = {
        {"pyramidal TIFF",
         test::write_file(folder.path() / "pyramid.tif",
                          test::encoded(picture, ".tif", VImage::option()->set("pyramid", true)->set("tile", true)))},
        {"JPEG 2000 with resolution levels",
         test::write_file(folder.path() / "levels.jp2", test::encoded(picture, ".jp2", VImage::option()->set("lossless", true)))},
    };
    const VImage reference = picture.resize(0.25, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
    for (const auto& c : cases) {
        const LoadResult result = load(c.file, 256, 192);
        ASSERT_TRUE(result.ok()) << c.what << ": " << result.error;
        EXPECT_EQ(result.payload->orig_w, 1024) << c.what;
        ASSERT_EQ(result.payload->display_img.width(), 256) << c.what;
        const double mean = (as_rgb(test::as_vips(result.payload->display_img)) - as_rgb(reference)).abs().avg();
        EXPECT_LT(mean, 4.0) << c.what;
    }
}

struct DepthCase {
    std::string what;
    Bytes bytes;
    VImage reference;
    double tolerance;
};

TEST(SampleDepths, ShowTheValuesOfAReferenceDecode) {
    const test::TempFolder folder;
    const VImage colour = test::textured(61, 37);  // odd sizes: rows that end mid-byte
    const VImage grey = colour.colourspace(VIPS_INTERPRETATION_B_W);
    std::vector<DepthCase> cases;
    // PNG: Qt's own reader is the reference.
    for (int bits : {1, 2, 4, 8, 16}) {
        const VImage source = bits == 16 ? (grey.cast(VIPS_FORMAT_USHORT) * 257)
                                               .cast(VIPS_FORMAT_USHORT)
                                               .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16))
                                         : grey;
        const Bytes png = test::encoded(source, ".png", VImage::option()->set("bitdepth", bits));
        cases.push_back({"PNG grey " + std::to_string(bits) + "-bit", png, qt_reference(png), 1});
    }
    for (int bits : {1, 2, 4, 8}) {
        const Bytes png = test::encoded(colour, ".png", VImage::option()->set("palette", true)->set("bitdepth", bits));
        cases.push_back({"PNG palette " + std::to_string(bits) + "-bit", png, qt_reference(png), 0});
    }
    {
        const Bytes png8 = test::encoded(colour, ".png");
        cases.push_back({"PNG RGB 8-bit", png8, qt_reference(png8), 0});
        const VImage rgb16 = (colour.cast(VIPS_FORMAT_USHORT) * 257)
                                 .cast(VIPS_FORMAT_USHORT)
                                 .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
        const Bytes png16 = test::encoded(rgb16, ".png");
        cases.push_back({"PNG RGB 16-bit", png16, qt_reference(png16), 1});
        // 16-bit TIFF: each sample is its 8-bit value times 257.
        cases.push_back({"TIFF RGB 16-bit", test::encoded(rgb16, ".tif"), colour, 1});
    }
    // PNM: the samples written are the 8-bit ones scaled to the maximum value.
    cases.push_back({"PPM 16-bit", test::pnm(colour, 65535), colour, 0});
    cases.push_back({"PGM 16-bit", test::pnm(grey, 65535), grey, 0});
    cases.push_back({"PPM, maximum 1000", test::pnm(colour, 1000), colour, 1});
    cases.push_back({"PGM, maximum 15", test::pnm(grey, 15), qt_reference(test::pnm(grey, 15)), 1});
    // HEIC: libheif's own 8-bit decode is the reference. (Debian 12's libheif and libaom stop
    // the process when asked to write a deep AVIF, so AVIF is left to the corpus.)
    const VImage blocks = test::blocks(64, 48);
    const struct {
        const char* what;
        heif_compression_format compression;
        int bits;
    } deep[] = {{"HEIC 10-bit", heif_compression_HEVC, 10},
                {"HEIC 12-bit", heif_compression_HEVC, 12}};
    for (const auto& d : deep) {
        const Bytes file = test::heif_file(d.compression, {{blocks, d.bits}});
        cases.push_back({d.what, file, heif_reference(file), 2});
    }
    for (const auto& c : cases) {
        const LoadResult result = load(test::write_file(folder.path() / "picture", c.bytes));
        ASSERT_TRUE(result.ok()) << c.what << ": " << result.error;
        EXPECT_LE(worst_difference(test::as_vips(result.payload->display_img), c.reference), c.tolerance) << c.what;
    }
}

// x265 codes each row of blocks as its own substream (wavefronts), which the window's decoder
// decodes on two threads: the pixels must be those of libheif's own decoder on one.
TEST(HeicThreads, GiveThePixelsOfOneThread) {
    const VImage picture = test::textured(700, 330);  // several rows of 64-pixel blocks, a part one
    const Bytes eight = test::heif_file(heif_compression_HEVC, {{picture, 8}});
    const Bytes ten = test::heif_file(heif_compression_HEVC, {{picture, 10}});
    const VImage reference = heif_reference(eight);
    const auto decode_heif = [](const Bytes& file) {
        return lumaro::decode_heif({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
    };
    decoder::set_decoding_threads(1);
    const VImage ten_on_one = decode_heif(ten).image.copy_memory();
    for (int threads : {1, 2, 3}) {
        decoder::set_decoding_threads(threads);
        const VImage got = decode_heif(eight).image;
        EXPECT_EQ(worst_difference(got, reference), 0) << threads << " threads";
        EXPECT_EQ(worst_difference(decode_heif(ten).image, ten_on_one), 0) << "10-bit, " << threads << " threads";
    }
    decoder::set_decoding_threads(1);
}

// Before libheif 1.16 HEVC goes to a decoder of the decoder's own (libavcodec's, on several
// threads). Every sample it decodes, and the colour description it attaches, must be those of
// libheif's own decoder, at every depth and chroma layout, on one thread or several.
TEST(HeicThreads, DecodeTheSamplesOfLibheifsOwnDecoder) {
#if !defined(LUMARO_HEVC_BEFORE_LIBHEIF_1_16)
    GTEST_SKIP() << "this libheif threads its own HEVC decoder";
#else
    const VImage picture = test::textured(700, 330);  // several rows of 64-pixel blocks, a part one
    const auto encode = [&](int bits, const char* chroma, bool identity) {
        heif_image* image = nullptr;
        if (chroma == nullptr) {
            const VImage grey = picture.colourspace(VIPS_INTERPRETATION_B_W).cast(VIPS_FORMAT_UCHAR);
            const auto s = test::samples(grey);
            test::heif_check(heif_image_create(grey.width(), grey.height(), heif_colorspace_monochrome,
                                               heif_chroma_monochrome, &image));
            test::heif_check(heif_image_add_plane(image, heif_channel_Y, grey.width(), grey.height(), 8));
            int stride = 0;
            std::uint8_t* plane = heif_image_get_plane(image, heif_channel_Y, &stride);
            for (int y = 0; y < grey.height(); ++y) {
                std::memcpy(plane + y * stride, s.data() + static_cast<std::size_t>(y) * grey.width(),
                            static_cast<std::size_t>(grey.width()));
            }
        } else {
            image = test::heif_picture(picture, bits);
        }
        if (identity) {  // coded as R, G and B themselves
            heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
            nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
            nclx->full_range_flag = 1;
            test::heif_check(heif_image_set_nclx_color_profile(image, nclx));
            heif_nclx_color_profile_free(nclx);
        }
        return test::heic_file(image, 90, chroma);
    };
    // The decoded planes as libheif hands them back without being asked for a layout (it
    // converts to R, G and B planes itself), each row without its padding, then the colour
    // description.
    const auto decoded = [](const Bytes& file, const char* decoder_id) {
        heif_context* context = heif_context_alloc();
        test::heif_check(heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr));
        heif_image_handle* handle = nullptr;
        test::heif_check(heif_context_get_primary_image_handle(context, &handle));
        heif_decoding_options* options = heif_decoding_options_alloc();
        options->decoder_id = decoder_id;
        options->ignore_transformations = 1;
        heif_image* image = nullptr;
        test::heif_check(heif_decode_image(handle, &image, heif_colorspace_undefined, heif_chroma_undefined, options));
        std::vector<int> out{heif_image_get_colorspace(image), heif_image_get_chroma_format(image)};
        for (const heif_channel channel : {heif_channel_Y, heif_channel_Cb, heif_channel_Cr, heif_channel_R,
                                           heif_channel_G, heif_channel_B, heif_channel_Alpha}) {
            if (!heif_image_has_channel(image, channel)) continue;
            const int w = heif_image_get_width(image, channel), h = heif_image_get_height(image, channel);
            const int bytes = (heif_image_get_bits_per_pixel_range(image, channel) + 7) / 8;
            out.insert(out.end(), {channel, w, h, heif_image_get_bits_per_pixel_range(image, channel)});
            int stride = 0;
            const std::uint8_t* plane = heif_image_get_plane_readonly(image, channel, &stride);
            for (int y = 0; y < h; ++y) out.insert(out.end(), plane + y * stride, plane + y * stride + w * bytes);
        }
        heif_color_profile_nclx* nclx = nullptr;
        if (heif_image_get_nclx_color_profile(image, &nclx).code == heif_error_Ok) {
            out.insert(out.end(), {nclx->color_primaries, nclx->transfer_characteristics, nclx->matrix_coefficients,
                                   nclx->full_range_flag});
            heif_nclx_color_profile_free(nclx);
        }
        heif_image_release(image);
        heif_decoding_options_free(options);
        heif_image_handle_release(handle);
        heif_context_free(context);
        return out;
    };
    const struct {
        const char* what;
        int bits;
        const char* chroma;  // none: grey
        bool identity = false;
    } cases[] = {
        {"8-bit 4:2:0", 8, "420"},         {"10-bit 4:2:0", 10, "420"}, {"8-bit 4:4:4", 8, "444"},
        {"10-bit 4:2:2", 10, "422"},       {"8-bit grey", 8, nullptr},
        {"8-bit R, G, B", 8, "444", true}, {"10-bit R, G, B", 10, "444", true},
    };
    for (const auto& c : cases) {
        const Bytes file = encode(c.bits, c.chroma, c.identity);
        const auto reference = decoded(file, "libde265");
        ASSERT_GT(reference.size(), 700u * 330u) << c.what;
        for (int threads : {1, 2}) {
            decoder::use_hevc_threads(threads);
            EXPECT_TRUE(decoded(file, "lumaro-hevc-threads") == reference) << c.what << ", " << threads << " threads";
        }
    }
    decoder::use_hevc_threads(1);
#endif
}

// The reader takes libheif's planes where they come without another pass (libheif 1.15): grey
// as one plane, colour as three, alpha as a fourth, each row possibly padded. Whatever the
// layout, the pixels are those of libheif's own interleaved decode, alpha included.
TEST(HeicLayouts, GiveThePixelsOfAnInterleavedDecode) {
    const VImage colour = test::textured(61, 37);  // odd: padded rows, a part block
    const auto encode = [](heif_colorspace colorspace, heif_chroma chroma, const VImage& picture) {
        heif_image* image = nullptr;
        test::heif_check(heif_image_create(picture.width(), picture.height(), colorspace, chroma, &image));
        const int bands = picture.bands();
        const heif_channel channel = colorspace == heif_colorspace_monochrome ? heif_channel_Y : heif_channel_interleaved;
        test::heif_check(heif_image_add_plane(image, channel, picture.width(), picture.height(), 8));
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(image, channel, &stride);
        const auto s = test::samples(picture);
        for (int y = 0; y < picture.height(); ++y) {
            std::memcpy(plane + y * stride, s.data() + static_cast<std::size_t>(y) * picture.width() * bands,
                        static_cast<std::size_t>(picture.width() * bands));
        }
        return test::heic_file(image, 90);
    };
    // libheif's own decoder and interleaving, RGB or RGBA.
    const auto reference = [](const Bytes& bytes, bool alpha) {
        heif_context* context = heif_context_alloc();
        test::heif_check(heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr));
        heif_image_handle* handle = nullptr;
        test::heif_check(heif_context_get_primary_image_handle(context, &handle));
        heif_decoding_options* options = heif_decoding_options_alloc();
#if LIBHEIF_NUMERIC_VERSION < ((1 << 24) | (16 << 16))
        options->decoder_id = "libde265";
#endif
        heif_image* image = nullptr;
        test::heif_check(heif_decode_image(handle, &image, heif_colorspace_RGB,
                                           alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options));
        int stride = 0;
        const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        const int w = heif_image_get_primary_width(image), h = heif_image_get_primary_height(image);
        const int bands = alpha ? 4 : 3;
        std::vector<std::uint8_t> rows;
        for (int y = 0; y < h; ++y) rows.insert(rows.end(), plane + y * stride, plane + y * stride + w * bands);
        heif_image_release(image);
        heif_decoding_options_free(options);
        heif_image_handle_release(handle);
        heif_context_free(context);
        return test::from_rows(rows, w, h, bands);
    };
    const VImage grey = colour.colourspace(VIPS_INTERPRETATION_B_W).cast(VIPS_FORMAT_UCHAR).copy_memory();
    // A ramp of transparency across the picture, opaque and clear at the ends.
    const VImage ramp = (VImage::xyz(colour.width(), colour.height()).extract_band(0) * (255.0 / (colour.width() - 1)))
                            .cast(VIPS_FORMAT_UCHAR);
    const VImage translucent = colour.bandjoin(ramp).copy_memory();
    const struct {
        const char* what;
        Bytes file;
        bool alpha;
    } cases[] = {
        {"colour", encode(heif_colorspace_RGB, heif_chroma_interleaved_RGB, colour), false},
        {"grey", encode(heif_colorspace_monochrome, heif_chroma_monochrome, grey), false},
        {"colour with alpha", encode(heif_colorspace_RGB, heif_chroma_interleaved_RGBA, translucent), true},
    };
    for (const auto& c : cases) {
        const DecodedPicture got = decode_heif({reinterpret_cast<const std::uint8_t*>(c.file.data()), c.file.size()});
        const VImage want = reference(c.file, c.alpha);
        ASSERT_EQ(got.image.bands() == 2 || got.image.bands() == 4, c.alpha) << c.what;
        EXPECT_EQ(worst_difference(got.image, want), 0) << c.what;
        if (c.alpha) {
            EXPECT_EQ(got.image.extract_band(got.image.bands() - 1).cast(VIPS_FORMAT_INT)
                          .subtract(want.extract_band(3).cast(VIPS_FORMAT_INT)).abs().max(), 0)
                << c.what << ": alpha";
        }
    }
}

// Phones write their photographs as grids of tiles. Before libheif 1.16 the decoder decodes the
// tiles itself and reduces each as it comes by the whole factor that still covers the box: the
// pixels must be libheif's own at full size, and their block averages when reduced.
TEST(HeicGrid, ShowsThePixelsOfLibheifsDecode) {
    const VImage picture = test::textured(300, 200);
    const std::vector<std::uint8_t> quarter_turn{0, 0, 0, 9, 'i', 'r', 'o', 't', 1};
    const auto bytes = [](const std::vector<std::uint8_t>& v) { return Bytes(v.begin(), v.end()); };
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"64-pixel tiles, the last row and column cropped", bytes(test::heic_grid(picture, 64))},
        {"the same turned a quarter", bytes(test::heic_grid(picture, 64, {quarter_turn}))},
    };
    for (const auto& c : cases) {
        const VImage reference = heif_reference(c.file);
        const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(c.file.data()), c.file.size());
        EXPECT_EQ(worst_difference(decode_heif(file).image, reference), 0) << c.what;
        const DecodedPicture reduced = decode_heif(file, {reference.width() / 4, reference.height() / 4});
        EXPECT_EQ(reduced.orig_w > 0 ? reduced.orig_w : reduced.image.width(), reference.width()) << c.what;
        EXPECT_EQ(reduced.orig_h > 0 ? reduced.orig_h : reduced.image.height(), reference.height()) << c.what;
#if LIBHEIF_NUMERIC_VERSION < ((1 << 24) | (16 << 16))
        EXPECT_EQ(reduced.image.width(), reference.width() / 4) << c.what;
#endif
        const VImage got = reduced.image.width() == reference.width() ? reduced.image.shrink(4, 4) : reduced.image;
        EXPECT_LE(worst_difference(got, reference.shrink(4, 4)), 2) << c.what;
    }
}

TEST(HeicGrid, AFileCutShortIsAnErrorNotAPicture) {
    std::vector<std::uint8_t> file = test::heic_grid(test::textured(128, 128), 64);
    for (const std::size_t cut : {std::size_t{10}, std::size_t{300}}) {
        const std::vector<std::uint8_t> part(file.begin(), file.end() - static_cast<std::ptrdiff_t>(cut));
        EXPECT_THROW(decode_heif({part.data(), part.size()}), std::runtime_error) << cut << " bytes cut";
    }
}

TEST(RefusedLayouts, AreReadByTheNextReaderThatKnowsTheFormat) {
    const test::TempFolder folder;
    const VImage colour = test::blocks(64, 48);
    const VImage grey = colour.colourspace(VIPS_INTERPRETATION_B_W).cast(VIPS_FORMAT_UCHAR).copy_memory();
    const auto tiff = [&](const char* name, const VImage& image, test::TiffLayout layout) {
        return test::write_tiff(folder.path() / name, {image}, layout);
    };
    struct Case {
        std::string what;
        std::filesystem::path file;
        VImage reference;
        double tolerance;
    };
    std::vector<Case> cases;
    // What 8-bit samples become when stored at a lower depth and brought back to 8 bits.
    const auto quantized = [](const VImage& image, int bits) {
        const double max = (1 << bits) - 1;
        return ((image * (max / 255.0) + 0.5).floor() * (255.0 / max) + 0.5).floor().cast(VIPS_FORMAT_UCHAR);
    };
    for (int bits : {2, 4, 12, 14, 24}) {
        const std::string name = "grey" + std::to_string(bits) + ".tif";
        cases.push_back({"TIFF grey " + std::to_string(bits) + "-bit", tiff(name.c_str(), grey, {bits}),
                         bits < 8 ? quantized(grey, bits) : grey, 1});
    }
    cases.push_back({"TIFF RGB 10-bit", tiff("rgb10.tif", colour, {10}), colour, 1});
    cases.push_back({"TIFF RGB 24-bit, a plane per channel", tiff("planes24.tif", colour, {24, true}), colour, 1});
    cases.push_back({"TIFF RGB 4-bit, a plane per channel", tiff("planes4.tif", colour, {4, true}),
                     quantized(colour, 4), 1});
    cases.push_back({"TIFF RGB, tiled planes", tiff("tiled_planes.tif", colour, {8, true, true}), colour, 0});
    cases.push_back({"TIFF grey, 16-bit floating point",
                     tiff("half.tif", grey, {.bits = 16, .floating = true}), grey, 1});
    // libtiff's RGBA interface, which reads a TIFF without a photometric interpretation,
    // refuses 32-bit samples; libvips shows floating-point ones of 0 to 1 black.
    for (const bool photometric : {true, false}) {
        const std::string without = photometric ? "" : ", no photometric interpretation";
        const std::string suffix = photometric ? ".tif" : "_bare.tif";
        cases.push_back({"TIFF grey, 32-bit floating point" + without,
                         tiff(("float32" + suffix).c_str(), grey,
                              {.bits = 32, .floating = true, .photometric = photometric}),
                         grey, 0});
        cases.push_back(
            {"TIFF grey, 32-bit unsigned" + without,
             tiff(("uint32" + suffix).c_str(), grey, {.bits = 32, .photometric = photometric}),
             grey, 0});
        cases.push_back({"TIFF RGB, 32-bit floating point in tiled planes" + without,
                         tiff(("planes_float32" + suffix).c_str(), colour,
                              {.bits = 32,
                               .planar = true,
                               .tiled = true,
                               .floating = true,
                               .photometric = photometric}),
                         colour, 0});
    }
    // libvips writes YCC 4:2:0 when asked; its own reader then refuses the file.
    cases.push_back({"JPEG 2000, YCC 4:2:0",
                     test::write_file(folder.path() / "ycc.jp2",
                                      test::encoded(colour, ".jp2", VImage::option()->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)->set("Q", 100))),
                     colour, 4});
    // Rotated and mirrored through the file's own properties: libheif applies them.
    for (auto [name, compression] : {std::pair{"HEIC", heif_compression_HEVC}, std::pair{"AVIF", heif_compression_AV1}}) {
        const Bytes file = test::heif_file(compression, {{colour}}, 0, nullptr, heif_orientation_rotate_90_cw);
        const VImage reference = heif_reference(file);
        EXPECT_EQ(reference.width(), colour.height()) << name << ": the fixture is not turned";
        cases.push_back({std::string(name) + ", rotated", test::write_file(folder.path() / name, file), reference, 0});
    }
    for (const auto& c : cases) {
        const LoadResult result = load(c.file);
        ASSERT_TRUE(result.ok()) << c.what << ": " << result.error;
        EXPECT_LE(worst_difference(test::as_vips(result.payload->display_img), c.reference), c.tolerance) << c.what;
    }
}

// JPEG 2000 palette images from OpenJPEG's own test data: libvips 8.14 ended the process on
// them (an abort and a segmentation fault); OpenJPEG applies the palette.
TEST(RefusedLayouts, JpegTwoThousandPaletteImagesShow) {
    const struct {
        const char* file;
        int width, height;
    } cases[] = {{"crash_segv.jp2", 300, 161}, {"crash_abort.jp2", 124, 46}};
    for (const auto& c : cases) {
        const LoadResult result = load(test::fixture(c.file), 800, 550);
        ASSERT_TRUE(result.ok()) << c.file << ": " << result.error;
        EXPECT_EQ(result.payload->orig_w, c.width) << c.file;
        EXPECT_EQ(result.payload->orig_h, c.height) << c.file;
        EXPECT_EQ(result.payload->format, "JPEG2000") << c.file;
    }
}

// The fixtures of tests/data/SOURCES.md drawn from one 24 x 16 pattern: red rises to the right,
// green downwards, blue alternates in 4-pixel squares.
VImage source_pattern(int w = 24, int h = 16) {
    std::vector<std::uint8_t> rows;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            rows.push_back(static_cast<std::uint8_t>(x * 255 / (w - 1)));
            rows.push_back(static_cast<std::uint8_t>(y * 255 / (h - 1)));
            rows.push_back((x / 4 + y / 4) % 2 != 0 ? 255 : 40);
        }
    }
    return test::from_rows(rows, w, h, 3);
}

VImage openjpeg_fixture(const char* name) {
    std::ifstream in(test::fixture(name), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return decode_jpeg2000(bytes).image.copy_memory();
}

// Valid files that every reader before refused, each read by the library already on the
// machine where it can be, or by a small reader of ours, and compared by their pixels.
TEST(RefusedLayouts, ValidFilesOfEveryRefusedClassShowTheirPixels) {
    const VImage pattern = source_pattern();
    // The pattern's grey, as the fixture stores it: the mean of red and blue, each halved first.
    const VImage grey_pattern =
        ((pattern.extract_band(0) / 2).floor() + (pattern.extract_band(2) / 2).floor()).cast(VIPS_FORMAT_UCHAR);
    // Four colours in diagonal bands three rows high.
    std::vector<std::uint8_t> bands_rows;
    const std::array<std::array<std::uint8_t, 3>, 4> palette{{{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {255, 255, 255}}};
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 24; ++x) {
            const auto& colour = palette[static_cast<std::size_t>((x / 4 + y / 3) % 4)];
            bands_rows.insert(bands_rows.end(), colour.begin(), colour.end());
        }
    }
    const struct {
        const char* file;
        VImage reference;
    } cases[] = {
        // libtiff's own default: one sample is grey, black at zero.
        {"no_photometric.tif", grey_pattern},
        // Samples of 0 to 1 in doubles.
        {"float64.tif", pattern},
        // 64-bit unsigned samples, full scale.
        {"uint64.tif", pattern},
        // sample.jp2 without its header box: the same codestream, so the same pixels as
        // OpenJPEG gives for the whole file. (libvips's own reader, as the loader would use for
        // the whole file, is no reference: on a loaded machine it showed sample.jp2 black in 7
        // of 15 runs.)
        {"no_header_box.jp2", openjpeg_fixture("sample.jp2")},
        {"two_bit.bmp", test::from_rows(bands_rows, 24, 16, 3)},
        // A comment right after the magic number: ImageMagick 7 read a size of zero.
        {"comment_after_magic.ppm", pattern},
        // Plain (text) samples, a comment after the magic number, no line end after the last.
        {"plain.ppm", pattern},
    };
    for (const auto& c : cases) {
        const LoadResult result = load(test::fixture(c.file));
        ASSERT_TRUE(result.ok()) << c.file << ": " << result.error;
        EXPECT_EQ(worst_difference(test::as_vips(result.payload->display_img), c.reference), 0) << c.file;
    }
}

}  // namespace
}  // namespace lumaro
