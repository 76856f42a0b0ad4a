// JPEG and PNG read by libjpeg and libpng straight into the fit: the same picture as libvips's
// readers with its Lanczos resize, and every file their library has anything to say about
// left to libvips, so that a damaged file is never shown as whole.

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "decoder/decoding_library.h"
#include "decoder/header_report.h"
#include "decoder/made_pictures.h"
#include "decoder/picture_decoder.h"
#include "decoder/row_fitter.h"
#include "decoder/row_readers.h"

namespace lumaro {
namespace {

using decoder::FitSize;
using decoder::RowFitter;
using test::Bytes;
using vips::VImage;

std::span<const std::uint8_t> span_of(const Bytes& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

VImage fit_rows(const VImage& picture, FitSize target) {
    const std::vector<std::uint8_t> samples = test::samples(picture);
    RowFitter fitter(picture.width(), picture.height(), picture.bands(), target);
    const std::size_t row = static_cast<std::size_t>(picture.width()) * static_cast<std::size_t>(picture.bands());
    for (int y = 0; y < picture.height(); ++y) fitter.push(samples.data() + row * static_cast<std::size_t>(y));
    return fitter.result();
}

struct Difference {
    double worst;
    double mean;
};

Difference difference(const VImage& got, const VImage& want) {
    EXPECT_EQ(got.width(), want.width());
    EXPECT_EQ(got.height(), want.height());
    EXPECT_EQ(got.bands(), want.bands());
    if (got.width() != want.width() || got.height() != want.height() || got.bands() != want.bands()) {
        return {1e9, 1e9};
    }
    const VImage d = (got.cast(VIPS_FORMAT_INT) - want.cast(VIPS_FORMAT_INT)).abs();
    return {d.max(), d.avg()};
}

// Blocks of 64 x 64 pixels: edges sharp enough to show a filter off by part of a pixel, yet
// wide enough at every factor tried that two sound Lanczos filters agree on them.
VImage big_blocks(int w, int h) {
    return test::blocks(w / 4 + 1, h / 4 + 1)
        .resize(4, VImage::option()->set("kernel", VIPS_KERNEL_NEAREST))
        .crop(0, 0, w, h)
        .copy_memory();
}

VImage with_alpha(const VImage& rgb, int alpha) {
    return rgb.bandjoin_const({static_cast<double>(alpha)}).cast(VIPS_FORMAT_UCHAR).copy_memory();
}

// Boxes that do not divide the picture leave a last, narrower box; a wrong count there shows
// as a darker or lighter edge.
TEST(RowFitter, FlatPicturesStayFlatAtEverySize) {
    struct Case {
        int w, h, bands;
        FitSize target;
    };
    const Case cases[] = {
        {1001, 301, 3, {100, 30}}, {37, 1000, 4, {3, 81}}, {50, 50, 1, {50, 50}},
        {7, 3, 3, {1, 1}},         {6001, 9, 3, {870, 1}}, {640, 480, 4, {639, 479}},
    };
    for (const Case& c : cases) {
        VImage picture = test::solid(c.w, c.h, {200, 30, 90});
        if (c.bands == 1) picture = picture.extract_band(0).copy_memory();
        if (c.bands == 4) picture = with_alpha(picture, 120);
        const VImage fitted = fit_rows(picture, c.target);
        const std::string where = std::to_string(c.w) + " x " + std::to_string(c.h) + " x " +
                                  std::to_string(c.bands) + " to " + std::to_string(c.target.w) + " x " +
                                  std::to_string(c.target.h);
        ASSERT_EQ(fitted.width(), c.target.w) << where;
        ASSERT_EQ(fitted.height(), c.target.h) << where;
        EXPECT_EQ(difference(fitted, picture.crop(0, 0, c.target.w, c.target.h)).worst, 0) << where;
    }
}

// Against libvips's Lanczos 3 over sharp-edged blocks: a filter off by part of a pixel, or
// rows taken in the wrong order from its ring, moves every edge.
TEST(RowFitter, AgreesWithLibvipsLanczosAtEveryFactor) {
    const VImage picture = big_blocks(1203, 797);
    for (const FitSize target : {FitSize{700, 464}, FitSize{300, 199}, FitSize{97, 64}, FitSize{1203, 797}}) {
        const VImage reference = picture.resize(static_cast<double>(target.w) / picture.width(),
                                                VImage::option()
                                                    ->set("vscale", static_cast<double>(target.h) / picture.height())
                                                    ->set("kernel", VIPS_KERNEL_LANCZOS3));
        const Difference d = difference(fit_rows(picture, target), reference);
        EXPECT_LT(d.mean, 0.75) << target.w << " x " << target.h;
    }
}

TEST(RowFitter, TransparentPixelsLendNoColour) {
    // Opaque blue beside fully transparent red: straight-alpha filtering turns the edge purple.
    const VImage blue = with_alpha(test::solid(50, 40, {0, 0, 255}), 255);
    const VImage clear_red = with_alpha(test::solid(50, 40, {255, 0, 0}), 0);
    const VImage picture = blue.join(clear_red, VIPS_DIRECTION_HORIZONTAL).copy_memory();
    const VImage fitted = fit_rows(picture, {13, 5});
    const VImage visible_red = fitted.extract_band(0) * (fitted.extract_band(3) > 0) / 255;
    EXPECT_LE(visible_red.max(), 1.0);
}

// The layouts a PNG or JPEG comes in, made by libvips's own writers.
struct Layout {
    const char* name;
    std::function<Bytes()> make;
};

VImage sixteen_bit(const VImage& picture) {
    return (picture.cast(VIPS_FORMAT_USHORT) * 257)
        .cast(VIPS_FORMAT_USHORT)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
}

const Layout kLayouts[] = {
    {"PNG, RGB", [] { return test::encoded(test::textured(900, 610), ".png"); }},
    {"PNG, RGBA", [] { return test::encoded(with_alpha(test::textured(900, 610), 100), ".png"); }},
    {"PNG, grey", [] { return test::encoded(test::textured(900, 610).extract_band(1), ".png"); }},
    {"PNG, grey and alpha",
     [] { return test::encoded(test::textured(900, 610).extract_band(1).bandjoin_const({180.0}).cast(VIPS_FORMAT_UCHAR), ".png"); }},
    {"PNG, 16-bit RGB", [] { return test::encoded(sixteen_bit(test::textured(900, 610)), ".png"); }},
    {"PNG, 1-bit grey",
     [] { return test::encoded(big_blocks(900, 610).extract_band(0) > 100, ".png", VImage::option()->set("bitdepth", 1)); }},
    {"PNG, palette", [] { return test::encoded(big_blocks(900, 610), ".png", VImage::option()->set("palette", true)); }},
    {"JPEG, colour", [] { return test::encoded(test::textured(900, 610), ".jpg"); }},
    {"JPEG, grey", [] { return test::encoded(test::textured(900, 610).extract_band(0), ".jpg"); }},
    {"JPEG, progressive, 4:4:4",
     [] {
         return test::encoded(big_blocks(900, 610), ".jpg",
                              VImage::option()->set("interlace", true)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF));
     }},
    {"JPEG, 7 x 5", [] { return test::encoded(test::textured(7, 5), ".jpg"); }},
};

std::optional<FittedPicture> by_rows(const Bytes& file, int box_w, int box_h) {
    const auto bytes = span_of(file);
    return bytes[0] == 0xFF ? decoder::fit_jpeg_by_rows(bytes, -1, box_w, box_h)
                            : decoder::fit_png_by_rows(bytes, -1, box_w, box_h);
}

// The reference: libvips's whole decode, its Lanczos 3 to the same size (alpha premultiplied
// meanwhile). A DCT-scaled JPEG is a little softer than that; anything stretched, shifted,
// dimmed or in the wrong channel is far from it.
VImage reference_fit(const Bytes& file, const FittedPicture& fitted) {
    VImage whole = fit_picture(span_of(file), -1, 100000, 100000, RowReaders::skip).picture;
    const bool alpha = whole.bands() == 4;
    if (alpha) whole = whole.premultiply();
    whole = whole.resize(static_cast<double>(fitted.picture.width()) / whole.width(),
                         VImage::option()
                             ->set("vscale", static_cast<double>(fitted.picture.height()) / whole.height())
                             ->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (alpha) whole = whole.unpremultiply();
    return whole.cast(VIPS_FORMAT_UCHAR);
}

// Rows fitted as they come, and on a second thread while the next ones are read.
class RowReadersOnThreads : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        decoder::start_decoding_library();
        decoder::set_decoding_threads(GetParam());
    }
    void TearDown() override { decoder::set_decoding_threads(1); }
};
INSTANTIATE_TEST_SUITE_P(Threads, RowReadersOnThreads, testing::Values(1, 2));

TEST_P(RowReadersOnThreads, ShowTheWholeDecodeFittedInEveryLayoutAndBox) {
    for (const Layout& layout : kLayouts) {
        const Bytes file = layout.make();
        for (const auto& [box_w, box_h] : {std::pair{40, 30}, std::pair{300, 300}, std::pair{4000, 4000}}) {
            const std::string where = std::string(layout.name) + ", box " + std::to_string(box_w) + " x " +
                                      std::to_string(box_h);
            const std::optional<FittedPicture> ours = by_rows(file, box_w, box_h);
            ASSERT_TRUE(ours.has_value()) << where << ": the row reader left a sound file to libvips";
            const FittedPicture theirs = fit_picture(span_of(file), -1, box_w, box_h, RowReaders::skip);
            EXPECT_EQ(ours->orig_w, theirs.orig_w) << where;
            EXPECT_EQ(ours->orig_h, theirs.orig_h) << where;
            EXPECT_EQ(ours->format, theirs.format) << where;
            const Difference d = difference(ours->picture, reference_fit(file, *ours));
            EXPECT_LT(d.mean, 2.5) << where;
        }
    }
}

// The file as found and each way it can be at fault: the row reader must leave it, and the
// decoder's answer must be libvips's, word for word.
Bytes cut(Bytes file, double fraction) {
    file.resize(static_cast<std::size_t>(static_cast<double>(file.size()) * fraction));
    return file;
}

// A text chunk whose checksum is wrong: libpng warns and drops it.
Bytes png_with_bad_text_chunk() {
    Bytes file = test::encoded(test::textured(300, 200), ".png");
    const Bytes chunk = std::string("\0\0\0\4tEXtabcd\1\2\3\4", 16);
    file.insert(33, chunk);  // after the signature and the header chunk
    return file;
}

TEST_P(RowReadersOnThreads, LeaveToLibvipsEveryFileTheirLibraryFaults) {
    const Bytes jpeg = test::encoded(test::textured(900, 610), ".jpg");
    const Bytes png = test::encoded(test::textured(900, 610), ".png");
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"JPEG cut at 60%", cut(jpeg, 0.6)},
        {"JPEG cut before its end marker", cut(jpeg, 0.9995)},
        {"PNG cut at 60%", cut(png, 0.6)},
        {"PNG cut inside its end chunk", cut(png, 0.999)},
        {"PNG with a faulty text chunk", png_with_bad_text_chunk()},
        {"PNG, interlaced", test::encoded(test::textured(300, 200), ".png", VImage::option()->set("interlace", true))},
        {"JPEG, CMYK", test::encoded(test::textured(300, 200).colourspace(VIPS_INTERPRETATION_CMYK), ".jpg")},
    };
    for (const auto& c : cases) {
        for (const auto& [box_w, box_h] : {std::pair{40, 30}, std::pair{4000, 4000}}) {
            const std::string where = std::string(c.name) + ", box " + std::to_string(box_w);
            EXPECT_FALSE(by_rows(c.file, box_w, box_h).has_value()) << where;
            std::string ours, theirs;
            VImage ours_picture, theirs_picture;
            try {
                ours_picture = fit_picture(span_of(c.file), box_w, box_h).picture;
            } catch (const std::exception& e) {
                ours = e.what();
            }
            try {
                theirs_picture = fit_picture(span_of(c.file), -1, box_w, box_h, RowReaders::skip).picture;
            } catch (const std::exception& e) {
                theirs = e.what();
            }
            EXPECT_EQ(ours, theirs) << where;
            if (ours.empty() && theirs.empty()) {
                EXPECT_EQ(difference(ours_picture, theirs_picture).worst, 0) << where;
            }
        }
    }
}

std::uint32_t png_crc(const char* data, std::size_t n) {
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= static_cast<std::uint8_t>(data[i]);
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A chunk with its length and a right checksum.
Bytes png_chunk(const char* type, const Bytes& data) {
    Bytes chunk;
    const auto put = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) chunk += static_cast<char>(v >> (24 - 8 * i));
    };
    put(static_cast<std::uint32_t>(data.size()));
    chunk += std::string(type, 4) + data;
    put(png_crc(chunk.data() + 4, chunk.size() - 4));
    return chunk;
}

// 1,001 compressed text chunks between the header and the pixels, one more than libpng keeps,
// every tenth with a stream that does not inflate: libpng would say something about both, were
// a single one read.
Bytes png_full_of_text(const Bytes& png) {
    Bytes chunks;
    for (int i = 0; i < 1001; ++i) {
        const Bytes text = i % 10 == 0 ? Bytes("note\0\0\1\2\3", 9) : Bytes("note\0\0\x78\x9c\x03\0\0\0\0\1", 14);
        chunks += png_chunk("zTXt", text);
    }
    Bytes file = png;
    file.insert(33, chunks);  // after the signature and the header chunk
    return file;
}

// Text is never inflated: a file whose text chunks libpng would fault is read by rows, with the
// pixels of the same file without them.
TEST(RowReaders, PassOverTextChunksUnread) {
    const Bytes png = test::encoded(test::textured(300, 200), ".png");
    const Bytes texts = png_full_of_text(png);
    const std::optional<FittedPicture> plain = by_rows(png, 120, 90);
    const std::optional<FittedPicture> with_text = by_rows(texts, 120, 90);
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(with_text.has_value());
    EXPECT_EQ(difference(with_text->picture, plain->picture).worst, 0);
}

// The size is told before any chunk after the header is read: a file cut after its text chunks
// has reported its size when it fails.
TEST(RowReaders, TellTheHeaderBeforeAnyOtherChunk) {
    static std::vector<std::pair<int, int>> reported;
    reported.clear();
    decoder::set_header_reporter([](int w, int h, std::uint64_t) { reported.emplace_back(w, h); });
    const Bytes texts = png_full_of_text(test::encoded(test::textured(300, 200), ".png"));
    const Bytes cut_after_text = texts.substr(0, texts.find("IDAT") - 4);
    EXPECT_FALSE(decoder::fit_png_by_rows(span_of(cut_after_text), -1, 120, 90).has_value());
    decoder::set_header_reporter(nullptr);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.front(), std::pair(300, 200));
}

// Only the header is read before the size is judged: a claimed giant fails at once, and no
// other reader is asked.
TEST(RowReaders, RefuseAnImplausibleSizeFromTheHeader) {
    Bytes png = test::encoded(test::solid(4, 4, {1, 2, 3}), ".png");
    // IHDR's width and height (935,820 x 854,554, each within libpng's own limit), with the
    // chunk's checksum made right again.
    const auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    };
    put(16, 935820);
    put(20, 854554);
    const std::uint32_t sum = png_crc(png.data() + 12, 17);
    put(29, sum);
    EXPECT_THROW(decoder::fit_png_by_rows(span_of(png), -1, 800, 600), decoder::ImplausibleSize);
}


// libpng alone over the whole file, as the row reader set it up before its pixels were inflated
// ahead: whether it reads every row without a word to say.
bool libpng_reads_quietly(const Bytes& file) {
    struct Source {
        const Bytes* file;
        std::size_t at = 0;
        bool warned = false;
    } source{&file};
    png_structp png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, &source, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
        [](png_structp p, png_const_charp) { static_cast<Source*>(png_get_error_ptr(p))->warned = true; });
    png_infop info = png_create_info_struct(png);
    png_set_read_fn(png, &source, [](png_structp p, png_bytep into, png_size_t n) {
        auto* s = static_cast<Source*>(png_get_io_ptr(p));
        if (s->at + n > s->file->size()) png_error(p, "ends");
        std::memcpy(into, s->file->data() + s->at, n);
        s->at += n;
    });
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    std::vector<std::uint8_t> row;
    bool read = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_read_info(png, info);
        row.resize(png_get_rowbytes(png, info));
        for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) png_read_row(png, row.data(), nullptr);
        png_read_end(png, nullptr);
        read = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return read && !source.warned;
}

// A PNG taken apart: what comes before its pixels, their stream, what comes after.
struct PngParts {
    Bytes head, stream, tail;
};

PngParts parts_of(const Bytes& png) {
    PngParts parts;
    std::size_t at = 8;
    parts.head = png.substr(0, 8);
    bool after = false;
    while (at + 12 <= png.size()) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(png[i])); };
        const std::uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        const std::string type = png.substr(at + 4, 4);
        const Bytes chunk = png.substr(at, 12 + length);
        if (type == "IDAT") {
            parts.stream += png.substr(at + 8, length);
            after = true;
        } else {
            (after ? parts.tail : parts.head) += chunk;
        }
        at += 12 + length;
    }
    return parts;
}

// The pixels' stream in chunks of the sizes given, the last taking the rest.
Bytes with_stream(const PngParts& parts, const Bytes& stream, std::vector<std::size_t> sizes = {}) {
    Bytes file = parts.head;
    std::size_t at = 0;
    for (const std::size_t n : sizes) {
        file += png_chunk("IDAT", stream.substr(std::min(at, stream.size()), n));
        at += n;
    }
    if (at < stream.size() || sizes.empty()) file += png_chunk("IDAT", stream.substr(std::min(at, stream.size())));
    return file + parts.tail;
}

// The pixels are inflated ahead of libpng by another library, but what libpng alone would read
// without a word is still shown, with the same pixels, and nothing else is: the stream cut into
// odd chunks, bytes after its end, a window it does not keep to, its checksums wrong, and
// damage anywhere in it.
TEST_P(RowReadersOnThreads, ShowAPngsPixelsOnlyWhereLibpngAloneReadsThemQuietly) {
    const Bytes png = test::encoded(test::textured(300, 200), ".png");
    const PngParts parts = parts_of(png);
    const std::optional<FittedPicture> sound = by_rows(png, 120, 90);
    ASSERT_TRUE(sound.has_value());
    Bytes bad_adler = parts.stream;
    bad_adler.back() = static_cast<char>(bad_adler.back() ^ 1);
    Bytes small_window = parts.stream;  // its head says 1 KB, its distances reach further
    small_window[0] = 0x28;
    small_window[1] = static_cast<char>((31 - (0x28 * 256) % 31) % 31);
    Bytes bad_crc = with_stream(parts, parts.stream);
    bad_crc[parts.head.size() + 8 + parts.stream.size()] ^= 1;
    struct Case {
        std::string name;
        Bytes file;
        bool read;  // by libpng alone, quietly: known, so that the judge is checked too
    };
    std::vector<Case> cases = {
        {"the stream in chunks of 0, 1, 1, 7 and 1000 bytes", with_stream(parts, parts.stream, {0, 1, 1, 7, 1000}), true},
        {"bytes after the stream in its last chunk", with_stream(parts, parts.stream + "garbage"), false},
        {"a chunk of bytes after the stream's last", with_stream(parts, parts.stream, {parts.stream.size()}) + "", true},
        {"the stream's checksum wrong", with_stream(parts, bad_adler), false},
        {"a chunk's checksum wrong", bad_crc, false},
        {"a window smaller than the stream's distances", with_stream(parts, small_window), false},
        {"a text chunk between the pixels' chunks",
         with_stream(parts, parts.stream, {100}).insert(parts.head.size() + 112, png_chunk("tEXt", Bytes("a\0b", 3))), false},
    };
    cases[2].file.insert(cases[2].file.size() - parts.tail.size(), png_chunk("IDAT", "more"));
    std::mt19937 random(30);
    for (int i = 0; i < 120; ++i) {
        Bytes damaged = parts.stream;
        const std::size_t at = 2 + random() % (damaged.size() - 6);
        damaged[at] = static_cast<char>(damaged[at] ^ (1 + random() % 255));
        cases.push_back({"a byte of the stream changed at " + std::to_string(at), with_stream(parts, damaged), false});
        cases.back().read = libpng_reads_quietly(cases.back().file);
    }
    for (const Case& c : cases) {
        ASSERT_EQ(libpng_reads_quietly(c.file), c.read) << c.name;
        const std::optional<FittedPicture> ours = by_rows(c.file, 120, 90);
        EXPECT_EQ(ours.has_value(), c.read) << c.name;
        if (ours && c.read) {
            EXPECT_EQ(difference(ours->picture, sound->picture).worst, 0) << c.name;
        }
    }
}

}  // namespace
}  // namespace lumaro
