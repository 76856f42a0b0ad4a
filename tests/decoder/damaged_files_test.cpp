// Damaged files fail, whatever the box: the decoder must not show what it could make of them as
// if it were the picture. Every fixture is made here from a small good picture, then cut short
// or overwritten in the middle of its data, and loaded into a box smaller than the picture
// (the reducing path) and into one larger (the picture at its own size).

#include <gtest/gtest.h>

#include "decoder/library_message.h"
#include "decoder/made_pictures.h"
#include "pipeline/image_loader.h"
#include "support/picture_vips.h"
#include "support/temp_folder.h"

namespace lumaro {
namespace {

using test::Bytes;
using vips::VImage;

enum class Damage { cut_to_60, cut_to_90, overwritten };

Bytes damaged(Bytes bytes, Damage damage) {
    switch (damage) {
        case Damage::cut_to_60: bytes.resize(bytes.size() * 6 / 10); break;
        case Damage::cut_to_90: bytes.resize(bytes.size() * 9 / 10); break;
        case Damage::overwritten: bytes.replace(bytes.size() / 2, 8, "\xde\xad\xbe\xef\x00\xff\x13\x37", 8); break;
    }
    return bytes;
}

const char* name_of(Damage damage) {
    return damage == Damage::cut_to_60 ? "cut to 60%" : damage == Damage::cut_to_90 ? "cut to 90%" : "overwritten";
}

struct Row {
    const char* format;      // and the reader that takes it
    Bytes (*make)();         // the good file
    std::vector<Damage> damages;
    const char* message;     // what the reader that knows the format says, in its words
    const char* message_now = nullptr;  // or says in libvips 8.16 (Debian 13), where it differs
};

Bytes png() { return test::encoded(test::textured(120, 80), ".png"); }
Bytes jpeg() { return test::encoded(test::textured(120, 80), ".jpg"); }
Bytes webp() { return test::encoded(test::textured(120, 80), ".webp"); }
Bytes webp_lossless() {
    return test::encoded(test::textured(120, 80), ".webp", vips::VImage::option()->set("lossless", true));
}
Bytes tiff() { return test::encoded(test::textured(120, 80), ".tif"); }
Bytes tiff_lzw() {
    return test::encoded(test::textured(120, 80), ".tif",
                         vips::VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_LZW));
}
Bytes jpeg2000() { return test::encoded(test::textured(120, 80), ".jp2"); }
Bytes heic() { return test::heif_file(heif_compression_HEVC, {{test::textured(120, 80)}}); }
Bytes avif() { return test::heif_file(heif_compression_AV1, {{test::textured(120, 80)}}); }
Bytes bmp() { return test::bmp(test::textured(120, 80)); }
Bytes tga() { return test::tga(test::textured(120, 80), false); }
Bytes tga_rle() { return test::tga(test::textured(120, 80), true); }
Bytes ppm() { return test::pnm(test::textured(120, 80), 255); }
Bytes ppm16() { return test::pnm(test::textured(120, 80), 65535); }

// Damage inside uncompressed samples, or inside the coefficients of lossy JPEG, WebP, HEIC and
// AVIF, is
// only other pixel values that no reader can tell from a picture; those rows cut the file
// short only.
const Row kRows[] = {
    {"PNG", png, {Damage::cut_to_60, Damage::cut_to_90, Damage::overwritten}, "libpng read error", "libspng read error"},
    {"JPEG", jpeg, {Damage::cut_to_60, Damage::cut_to_90}, "Premature end of input file", "premature end of JPEG image"},
    {"WebP", webp, {Damage::cut_to_60, Damage::cut_to_90}, "webp"},
    {"WebP, lossless", webp_lossless, {Damage::cut_to_60, Damage::overwritten}, "webp"},
    {"TIFF", tiff, {Damage::cut_to_60, Damage::cut_to_90}, "TIFFFetchDirectory: "},
    {"TIFF, LZW", tiff_lzw, {Damage::overwritten}, "Using code not yet in table"},
    {"JPEG 2000", jpeg2000, {Damage::cut_to_60, Damage::cut_to_90}, "Tile part length size inconsistent with stream length"},
    {"HEIC", heic, {Damage::cut_to_60, Damage::cut_to_90}, "heif: "},
    {"AVIF", avif, {Damage::cut_to_60, Damage::cut_to_90}, "heif: "},
    {"BMP", bmp, {Damage::cut_to_60, Damage::cut_to_90}, "BMP: data ends before the picture does"},
    {"TGA", tga, {Damage::cut_to_60, Damage::cut_to_90}, "TGA: data ends before the picture does"},
    {"TGA, run-length coded", tga_rle, {Damage::cut_to_60, Damage::cut_to_90}, "TGA: data ends before the picture does"},
    {"PPM", ppm, {Damage::cut_to_60, Damage::cut_to_90}, "PNM: data ends before the picture does"},
    {"PPM, 16-bit", ppm16, {Damage::cut_to_60, Damage::cut_to_90}, "PNM: data ends before the picture does"},
};

TEST(DamagedFiles, FailAtEveryBoxSizeWithTheReadersOwnMessageInOneLine) {
    const test::TempFolder folder;
    for (const Row& row : kRows) {
        const Bytes good = row.make();
        {
            RenderCache cache(12);
            ASSERT_TRUE(load_and_resample(cache, test::write_file(folder.path() / "good", good), 800, 550).ok())
                << row.format << ": the good file must load";
        }
        for (Damage damage : row.damages) {
            const auto file = test::write_file(folder.path() / "damaged", damaged(good, damage));
            for (const auto& [box_w, box_h] : {std::pair{40, 30}, std::pair{4000, 4000}}) {
                RenderCache cache(12);
                const LoadResult result = load_and_resample(cache, file, box_w, box_h);
                const std::string where = std::string(row.format) + ", " + name_of(damage) + ", box " +
                                          std::to_string(box_w) + " x " + std::to_string(box_h);
                ASSERT_FALSE(result.ok()) << where;
                EXPECT_TRUE(result.error.find(row.message) != std::string::npos ||
                            (row.message_now != nullptr && result.error.find(row.message_now) != std::string::npos))
                    << where << ": " << result.error;
                EXPECT_EQ(result.error.find('\n'), std::string::npos) << where << ": " << result.error;
            }
        }
    }
}

// A PNG that claims 935820 x 854554 pixels over a few bytes of broken data: libvips used to
// produce rows of nothing for minutes on the reducing path.
TEST(DamagedFiles, AHugeBrokenPngFailsAtOnce) {
    RenderCache cache(12);
    const LoadResult result = load_and_resample(cache, test::fixture("hang.png"), 800, 550);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error, "The picture claims to be 935820 x 854554 pixels, more than any picture that can be shown");
}

// The shape of a TIFF from the wild: directory entries out of order, no photometric
// interpretation (so libtiff's RGBA interface reads it), and a private tag of a type that the
// format does not define, which libtiff reports as an error and then skips. Read as a failure,
// that note alone left the user "Error loading image:" and nothing after it.
TEST(DamagedFiles, ATiffWithASkippedTagShowsAndADamagedOneSaysWhatIsWrong) {
    const test::TempFolder folder;
    const VImage grey = test::textured(24, 16).extract_band(1).copy_memory();
    const auto pixels = test::samples(grey);
    const Bytes strip(pixels.begin(), pixels.end());
    const auto tiff = [&](const Bytes& data) {
        return test::tiff_by_hand(
            {{65000, 99, 7},  // the private tag, of type 99
             {TIFFTAG_STRIPBYTECOUNTS, 4, static_cast<std::uint32_t>(strip.size())},
             {TIFFTAG_ROWSPERSTRIP, 3, 16},
             {TIFFTAG_SAMPLESPERPIXEL, 3, 1},
             {TIFFTAG_STRIPOFFSETS, 4, 0},
             {TIFFTAG_COMPRESSION, 3, COMPRESSION_NONE},
             {TIFFTAG_BITSPERSAMPLE, 3, 8},
             {TIFFTAG_IMAGELENGTH, 3, 16},
             {TIFFTAG_IMAGEWIDTH, 3, 24}},
            data);
    };
    {
        RenderCache cache(12);
        const LoadResult whole = load_and_resample(
            cache, test::write_file(folder.path() / "whole.tif", tiff(strip)), 800, 550);
        ASSERT_TRUE(whole.ok()) << whole.error;
        const VImage shown = test::as_vips(whole.payload->display_img).extract_band(0);
        EXPECT_EQ((shown - grey).abs().max(), 0);
    }
    RenderCache cache(12);
    const LoadResult cut = load_and_resample(
        cache, test::write_file(folder.path() / "cut.tif", tiff(strip.substr(0, strip.size() / 2))),
        800, 550);
    ASSERT_FALSE(cut.ok());
    // libtiff's words for the short strip ("TIFFFillStrip: Read error ..."), not the viewer's.
    EXPECT_TRUE(cut.error.starts_with("TIFF")) << cut.error;
}

// Every failure has words: when a library's text holds only notes that never name a fault, or
// nothing at all, the user is told so in the viewer's words.
TEST(LibraryMessage, NamesTheFaultOrSaysThatTheLibraryDidNot) {
    const struct {
        const char* text;
        std::string_view shown;
    } cases[] = {
        {"", decoder::kNoLibraryWords},
        {" \n\t\n", decoder::kNoLibraryWords},
        {"TIFFFetchNormalTag: Defined set_field_type of custom tag 65000 (Tag 65000) is "
         "TIFF_SETGET_UNDEFINED and "
         "thus tag is not read from file\nsource: bad seek to 86661\n",
         decoder::kNoLibraryWords},
        {"source: bad seek to 86661\nTIFFFillStrip: Read error on strip 0\ntiff2vips: read error\n",
         "TIFFFillStrip: Read error on strip 0"},
        {"tiff2vips: read error\n", "tiff2vips: read error"},
        {"heif: Invalid input: No 'ftyp' box\n(2.100)\n",
         "heif: Invalid input: No 'ftyp' box (2.100)"},
    };
    for (const auto& c : cases) EXPECT_EQ(decoder::library_message(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace lumaro
