/*
 * Reads TIFF layouts through libtiff directly, from bytes in memory, and turns them into 8-bit
 * libvips images. The query functions open the file quietly, look at the first directory's tags
 * and close it again. The three decoders open it through CheckedTiff, check size and layout,
 * switch warning capture on, and then fill one g_malloc buffer that the image takes over. An error
 * or a captured warning during decoding makes them throw instead of returning a partial picture.
 */
#include "decoder/libtiff_readers.h"

#include <glib.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/c_handle.h"
#include "decoder/header_report.h"
#include "decoder/library_message.h"

namespace lumaro {

namespace {

// The file that libtiff sees: a view of the caller's bytes and a read position. It owns nothing,
// so the bytes must outlive the TIFF handle that uses it.
struct MemoryFile {
    std::span<const std::uint8_t> bytes;
    toff_t at = 0;

    static tmsize_t read(thandle_t h, void* data, tmsize_t size) {
        auto* f = static_cast<MemoryFile*>(h);
        // A position at or past the end reads nothing; this test also keeps the subtraction below
        // from wrapping.
        if (size <= 0 || f->at >= f->bytes.size()) return 0;
        // With 10 bytes and the position at 8, a request for 4 copies 2 and returns 2, which
        // libtiff sees as a short read.
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), f->bytes.size() - f->at);
        std::memcpy(data, f->bytes.data() + f->at, n);
        f->at += n;
        return static_cast<tmsize_t>(n);
    }
    static tmsize_t write(thandle_t, void*, tmsize_t) { return 0; }
    static toff_t seek(thandle_t h, toff_t offset, int whence) {
        auto* f = static_cast<MemoryFile*>(h);
        const toff_t base = whence == SEEK_CUR ? f->at : whence == SEEK_END ? f->bytes.size() : 0;
        // toff_t is unsigned, so a negative offset arrives wrapped and the addition wraps it back:
        // 100 bytes, SEEK_END and -4 give 96. Positions past the end are accepted, and read
        // answers them with 0.
        f->at = base + offset;
        return f->at;
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
    // Zero tells libtiff that there is no mapping, so it fetches data through read and seek.
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}
};

// libtiff's errors for this file only (libvips keeps the process-wide handlers); the first one
// names the fault. libtiff also reports a private tag that it skips as an error, then reads on:
// libvips reads such a file, and so does this reader.
int keep_first_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* first = static_cast<std::string*>(user);
    // Later errors are often only consequences of the first, so once a text is kept the rest are
    // dropped.
    if (first->empty()) {
        char text[512];
        // vsnprintf cuts a long message at 511 characters and always ends it with a zero.
        std::vsnprintf(text, sizeof text, format, args);
        std::string line =
            module != nullptr ? std::string(module) + ": " + text : std::string(text);
        // A harmless note leaves the string empty, so the next error still gets its chance to be
        // the first.
        if (!decoder::names_no_fault(line)) *first = std::move(line);
    }
    // A non-zero result tells libtiff that the message is dealt with, so it does not go on to the
    // process-wide handler.
    return 1;
}

// Warnings while the header is read are about tags that libtiff skips; once the pixels are
// being decoded, a warning means damaged data (old-style JPEG reports corrupt data this way).
struct Warnings {
    bool decoding = false;
    std::string first;
};

int note_warning(TIFF* tiff, void* user, const char* module, const char* format, va_list args) {
    auto* warnings = static_cast<Warnings*>(user);
    // Every old-style JPEG file gets a notice that the scheme is deprecated; not damage.
    const bool notice = module != nullptr && std::strcmp(module, "OJPEGSetupDecode") == 0;
    // Goes through keep_first_error with the warning string as its target, so the same filter for
    // harmless notes and the same first-one-wins rule apply.
    if (warnings->decoding && !notice) keep_first_error(tiff, &warnings->first, module, format, args);
    return 1;
}

using TiffHandle = CHandle<TIFF, TIFFClose>;
using OptionsHandle = CHandle<TIFFOpenOptions, TIFFOpenOptionsFree>;

// libtiff keeps the address of `memory` as its file handle, so that object must stay in place
// until the TIFF is closed. The handle is null when the header cannot be read.
TiffHandle open_tiff(MemoryFile& memory, TIFFOpenOptions* options) {
    return TiffHandle(TIFFClientOpenExt(
        "picture", "rm", &memory, &MemoryFile::read, &MemoryFile::write, &MemoryFile::seek,
        &MemoryFile::close, &MemoryFile::size, &MemoryFile::map, &MemoryFile::unmap, options));
}

// A TIFF opened from memory for decoding, keeping its first error and its first warning
// once the pixels are being decoded. Throws when not even the header can be read.
class CheckedTiff {
public:
    // The handlers must be in the options before the open, since reading the header can already
    // report errors. They get pointers to this object's own members, so it must stay where it was
    // built.
    explicit CheckedTiff(std::span<const std::uint8_t> file) : memory_{file} {
        TIFFOpenOptionsSetErrorHandlerExtR(options_.get(), keep_first_error, &error);
        TIFFOpenOptionsSetWarningHandlerExtR(options_.get(), note_warning, &warnings);
        tiff_ = open_tiff(memory_, options_.get());
        if (!tiff_) fail("TIFF: cannot read the header");
    }
    TIFF* get() const { return tiff_.get(); }
    [[noreturn]] void fail(const char* what) const {
        // libtiff's own words win; `what` serves only when a failure came without any error text.
        throw std::runtime_error(error.empty() ? what : error);
    }

    std::string error;
    Warnings warnings;

private:
    // Members are destroyed in reverse order, so tiff_ closes first, while the options, the memory
    // file and the strings its handlers write to still exist. Keep tiff_ last.
    OptionsHandle options_{TIFFOpenOptionsAlloc()};
    MemoryFile memory_;
    TiffHandle tiff_;
};

}  // namespace

namespace {

// A TIFF opened only to look at its tags: what libtiff says about it is not wanted.
class QuietTiff {
public:
    explicit QuietTiff(std::span<const std::uint8_t> file) : memory_{file} {
        TIFFOpenOptionsSetErrorHandlerExtR(options_.get(), keep_first_error, &ignored_);
        // Errors and warnings share one string that nobody reads. Setting the handlers still
        // matters: it keeps these messages from the process-wide handlers.
        TIFFOpenOptionsSetWarningHandlerExtR(options_.get(), keep_first_error, &ignored_);
        tiff_ = open_tiff(memory_, options_.get());
    }
    // Null when the open failed; callers test it before asking for a tag.
    TIFF* get() const { return tiff_.get(); }

private:
    std::string ignored_;
    OptionsHandle options_{TIFFOpenOptionsAlloc()};
    MemoryFile memory_;
    TiffHandle tiff_;
};

// What the first directory says of its samples; 0 bits when libtiff cannot read it.
struct SampleLayout {
    int bits = 0;
    int format = SAMPLEFORMAT_UINT;
    int samples = 1;
    int photometric = -1;  // -1 when the directory has none
};

// Opens the file afresh for each question and keeps no handle afterwards.
SampleLayout tiff_sample_layout(std::span<const std::uint8_t> file) {
    const QuietTiff tiff(file);
    // TIFFGetField is variadic and writes through the pointers unchecked, so these must be the
    // 16-bit type that libtiff stores for these tags.
    std::uint16_t bits = 0, format = SAMPLEFORMAT_UINT, samples = 1, photometric = 0;
    if (tiff.get() == nullptr ||
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits) != 1)
        return {};
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    // The plain getter is used so that a missing tag can be told apart from a stored 0, which is
    // itself a valid value (white is zero).
    const bool has_photometric = TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric) == 1;
    return {bits, format, samples, has_photometric ? photometric : -1};
}

// Without a photometric interpretation, one sample is grey and three or more are RGB, as
// libtiff's own readers take them.
int photometric_or_default(int photometric, int samples) {
    if (photometric >= 0) return photometric;
    // Two samples count as grey with alpha, four as RGB with alpha.
    return samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
}

bool grey_or_rgb(int photometric, int samples) {
    const bool grey =
        photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    // Grey may carry one extra sample. RGB may carry any number, and decode_tiff_wide_samples
    // keeps only the first of them.
    return (grey && samples >= 1 && samples <= 2) ||
           (photometric == PHOTOMETRIC_RGB && samples >= 3);
}

}  // namespace

int tiff_sample_bits(std::span<const std::uint8_t> file) { return tiff_sample_layout(file).bits; }

bool tiff_has_half_float_samples(std::span<const std::uint8_t> file) {
    const SampleLayout layout = tiff_sample_layout(file);
    return layout.bits == 16 && layout.format == SAMPLEFORMAT_IEEEFP;
}

bool tiff_has_wide_samples_read_here(std::span<const std::uint8_t> file) {
    const SampleLayout layout = tiff_sample_layout(file);
    const bool floating = layout.format == SAMPLEFORMAT_IEEEFP;
    // Signed integers and complex samples are turned down here, whatever their width.
    if (!floating && layout.format != SAMPLEFORMAT_UINT) return false;
    // Colour is not looked at for 64-bit samples: a palette layout passes this test and is then
    // refused by decode_tiff_wide_samples.
    if (layout.bits == 64) return true;
    if (layout.bits != 32) return false;
    // Missing photometric is enough for 32-bit samples, floating-point or unsigned. The sample
    // count is left to the decoder, which applies photometric_or_default.
    if (layout.photometric < 0) return true;
    // libvips reads 32-bit unsigned samples and scales them itself, row by row; it keeps
    // floating-point ones as they are, so that samples of 0 to 1 show black.
    return floating && grey_or_rgb(layout.photometric, layout.samples);
}

bool tiff_lacks_photometric(std::span<const std::uint8_t> file) {
    const QuietTiff tiff(file);
    std::uint16_t photometric = 0;
    // A file that libtiff cannot open gives false: nothing is known about its tags.
    return tiff.get() != nullptr && TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric) != 1;
}

namespace {

// One sample of `bytes` bytes (4 or 8), in the machine's order as libtiff hands them over,
// brought to 8 bits: floating-point 0 to 1 is black to white and clipped outside it (NaN
// compares false both ways and ends as black); unsigned samples are scaled from their full
// range.
std::uint8_t wide_sample_to_byte(const std::uint8_t* sample, int bytes, bool floating) {
    double v = 0;
    if (floating && bytes == 8) {
        // memcpy reads the value without asking for an aligned address or breaking the aliasing
        // rules.
        std::memcpy(&v, sample, sizeof v);
    } else if (floating) {
        float f = 0;
        std::memcpy(&f, sample, sizeof f);
        v = f;
    } else if (bytes == 8) {
        std::uint64_t u = 0;
        std::memcpy(&u, sample, sizeof u);
        // The divisor rounds to 2^64 as a double, and so does the largest sample, so full scale
        // comes out as exactly 1.
        v = static_cast<double>(u) / 18446744073709551615.0;
    } else {
        std::uint32_t u = 0;
        std::memcpy(&u, sample, sizeof u);
        // The middle value 2147483648 gives just over 0.5, which becomes 128 below.
        v = u / 4294967295.0;
    }
    const double clipped = v > 1.0 ? 1.0 : v > 0.0 ? v : 0.0;
    // Adding 0.5 makes the cut to an integer round to nearest: 0.5 gives 127.5 + 0.5 = 128, and 1
    // gives 255.5, cut to 255, so the result never leaves the byte.
    return static_cast<std::uint8_t>(clipped * 255.0 + 0.5);
}

}  // namespace

// Checks the layout, then reads one strip or tile at a time, narrows its samples to bytes and
// places them in the whole frame. The checks repeat what tiff_has_wide_samples_read_here asks,
// because this function must also hold for a file that was not asked about first.
DecodedPicture decode_tiff_wide_samples(std::span<const std::uint8_t> file) {
    CheckedTiff tiff(file);
    TIFF* t = tiff.get();
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 1, planar = PLANARCONFIG_CONTIG, photometric = 0,
                  format = SAMPLEFORMAT_UINT;
    // A missing width or height leaves 0 here, which the size check below refuses.
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    const int interpretation = photometric_or_default(
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) == 1 ? photometric : -1, samples);
    // Means grey only once grey_or_rgb has passed below; until then it is merely "not RGB".
    const bool grey = interpretation != PHOTOMETRIC_RGB;
    const bool floating = format == SAMPLEFORMAT_IEEEFP;
    if ((bits != 32 && bits != 64) || (!floating && format != SAMPLEFORMAT_UINT) ||
        !grey_or_rgb(interpretation, samples)) {
        tiff.fail("TIFF: a layout of 32 or 64-bit samples that is not read here");
    }
    const int sample_bytes = bits / 8;
    // A strip or tile of wide samples at a time, into a whole frame of bytes.
    decoder::report_header(static_cast<int>(width), static_cast<int>(height),
                           decoder::whole_frame_bytes(static_cast<int>(width), static_cast<int>(height), samples, 1));
    // The zero tests come first because the limit divides by height. At most 2^28 pixels of up to
    // 4 bands keep the frame within 2^30 bytes.
    if (width == 0 || height == 0 || width > (1u << 28) / height) tiff.fail("TIFF: bad picture size");
    // Extra samples beyond one alpha are dropped: RGB with 5 samples gives 4 bands.
    const int bands = std::min<int>(samples, grey ? 2 : 4);
    const std::size_t size = std::size_t{width} * height * static_cast<std::size_t>(bands);
    // g_try_malloc returns null where g_malloc would end the process, so a lack of memory can be
    // thrown as bad_alloc. It must be GLib's allocator because the image later frees the buffer
    // with g_free.
    CHandle<std::uint8_t, g_free> pixels(static_cast<std::uint8_t*>(g_try_malloc(size)));
    if (!pixels) throw std::bad_alloc();

    const auto to_byte = [&](const std::uint8_t* sample, int band) {
        const std::uint8_t byte = wide_sample_to_byte(sample, sample_bytes, floating);
        // Only the grey band is turned over when white is zero; the alpha in band 1 keeps its
        // meaning.
        return interpretation == PHOTOMETRIC_MINISWHITE && band == 0
                   ? static_cast<std::uint8_t>(255 - byte)
                   : byte;
    };
    // Blocks (strips or tiles) of `block_w` x `block_h` samples; a plane per channel gives
    // one sample a pixel, `plane` naming which.
    const bool separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
    const int per_pixel = separate ? 1 : samples;
    const bool tiled = TIFFIsTiled(t) != 0;
    std::uint32_t block_w = width, block_h = height;
    if (tiled) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &block_w);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &block_h);
    } else {
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &block_h);
        // libtiff's default for a missing tag is the largest 32-bit value, meaning one strip for
        // all rows. The clamp turns that into the height, and a stored 0 into 1 so that the row
        // loop advances.
        block_h = std::clamp<std::uint32_t>(block_h, 1, height);
    }
    // Tile sizes come from the file and need their own limit, 2^26 pixels a block, before the
    // buffer is allocated. The same limit holds for strips.
    if (block_w == 0 || block_h == 0 || block_w > (1u << 26) / block_h) tiff.fail("TIFF: bad block size");
    // The stride of a full block, also for tiles that stick out over the right edge: a 256-wide
    // tile of contiguous 32-bit RGB has 256 * 3 * 4 = 3072 bytes a row.
    const std::size_t row_bytes = std::size_t{block_w} * per_pixel * sample_bytes;
    std::vector<std::uint8_t> block(row_bytes * block_h);
    const auto want = static_cast<tmsize_t>(block.size());
    // Must come before the first block is read, or note_warning would ignore signs of damaged
    // data.
    tiff.warnings.decoding = true;
    for (int plane = 0; plane < (separate ? samples : 1); ++plane) {
        // Planes past the kept bands are not even decoded.
        if (plane >= bands) break;
        for (std::uint32_t y0 = 0; y0 < height; y0 += block_h) {
            // A strip is as wide as the picture, so this loop then runs once a strip.
            for (std::uint32_t x0 = 0; x0 < width; x0 += block_w) {
                const auto s = static_cast<std::uint16_t>(plane);
                const tmsize_t got =
                    tiled ? TIFFReadEncodedTile(t, TIFFComputeTile(t, x0, y0, 0, s), block.data(), want)
                          : TIFFReadEncodedStrip(t, TIFFComputeStrip(t, y0, s), block.data(), want);
                // With 10 rows in blocks of 4, the block at row 8 has 2 rows to copy.
                const std::uint32_t rows = std::min(block_h, height - y0);
                // A last strip holds only the rows left; a tile is always whole.
                if (got < 0 || static_cast<std::size_t>(got) < rows * row_bytes ||
                    !tiff.error.empty()) {
                    tiff.fail("TIFF: cannot decode the picture");
                }
                // Cuts the padding of the last tile in a row: a width of 300 with 256-wide tiles
                // leaves 44 columns in the second.
                const std::uint32_t cols = std::min(block_w, width - x0);
                for (std::uint32_t r = 0; r < rows; ++r) {
                    const std::uint8_t* in = block.data() + r * row_bytes;
                    // First pixel of this block's row in the frame, whose rows are `width` pixels
                    // apart, not `block_w`.
                    std::uint8_t* out = pixels.get() + ((std::size_t{y0} + r) * width + x0) * bands;
                    for (std::uint32_t c = 0; c < cols; ++c) {
                        for (int b = 0; b < per_pixel && b < bands; ++b) {
                            const int band = separate ? plane : b;
                            // Steps by all stored samples, including dropped ones: pixel 2, sample
                            // 1 of contiguous 32-bit RGB lies at (2 * 3 + 1) * 4 = 28.
                            const std::size_t at = (std::size_t{c} * per_pixel + b) * sample_bytes;
                            out[std::size_t{c} * bands + band] = to_byte(in + at, band);
                        }
                    }
                }
            }
        }
    }
    // A warning does not stop the loop, so it is looked at once all blocks are in; the picture is
    // then refused, and the handle frees the pixels.
    if (!tiff.warnings.first.empty()) throw std::runtime_error(tiff.warnings.first);
    // The image takes the buffer over and frees it when it closes, hence release(): keeping the
    // handle as owner would free it twice.
    return DecodedPicture{vips::VImage::new_from_memory_steal(pixels.release(), size, static_cast<int>(width),
                                                              static_cast<int>(height), bands, VIPS_FORMAT_UCHAR),
                          {}};
}

// Leaves layout and colour to libtiff's RGBA reader and only checks the size and what was reported
// along the way.
DecodedPicture decode_tiff_rgba(std::span<const std::uint8_t> file) {
    CheckedTiff tiff(file);
    std::string& error = tiff.error;
    Warnings& warnings = tiff.warnings;
    const auto fail = [&](const char* what) { tiff.fail(what); };

    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    // libtiff's RGBA reader fills a whole frame of 32-bit pixels.
    decoder::report_header(static_cast<int>(width), static_cast<int>(height),
                           decoder::whole_frame_bytes(static_cast<int>(width), static_cast<int>(height), 4, 1));
    // At most 2^30 pixels of 4 bytes each, with the product below taken in size_t.
    if (width == 0 || height == 0 || width > (1u << 30) / height) fail("TIFF: bad picture size");
    std::uint16_t extra = 0;
    std::uint16_t* extra_types = nullptr;
    // Without the tag `extra` stays 0. The list of types belongs to libtiff and must not be freed;
    // only the count is used.
    TIFFGetField(tiff.get(), TIFFTAG_EXTRASAMPLES, &extra, &extra_types);

    const std::size_t size = std::size_t{width} * height * 4;
    CHandle<std::uint8_t, g_free> pixels(static_cast<std::uint8_t*>(g_try_malloc(size)));
    if (!pixels) throw std::bad_alloc();
    // Each pixel is R, G, B, A in memory order on a little-endian machine.
    warnings.decoding = true;
    // The top-left orientation makes the first row in memory the top one, the order libvips takes.
    // The final 1 asks libtiff to stop at an error, and the error string is tested too, since one
    // can be reported without the call failing.
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, reinterpret_cast<std::uint32_t*>(pixels.get()),
                                   ORIENTATION_TOPLEFT, 1) ||
        !error.empty()) {
        fail("TIFF: cannot decode the picture");
    }
    if (!warnings.first.empty()) throw std::runtime_error(warnings.first);
    vips::VImage image = vips::VImage::new_from_memory_steal(pixels.release(), size, static_cast<int>(width),
                                                             static_cast<int>(height), 4, VIPS_FORMAT_UCHAR);
    // With no extra sample in the file, the fourth band is only the opaque filler of the RGBA
    // reader, so the first three are kept.
    if (extra == 0) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    return DecodedPicture{image, {}};
}

// Works by strips only and takes exactly one grey or three RGB samples, without alpha. The frame
// is laid out by pixel even when the file holds a plane per channel.
DecodedPicture decode_tiff_24bit(std::span<const std::uint8_t> file) {
    CheckedTiff tiff(file);
    std::string& error = tiff.error;
    Warnings& warnings = tiff.warnings;
    const auto fail = [&](const char* what) { tiff.fail(what); };

    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 1, planar = PLANARCONFIG_CONTIG, photometric = 0, format = SAMPLEFORMAT_UINT;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    if (bits != 24 || format != SAMPLEFORMAT_UINT || TIFFIsTiled(tiff.get()) ||
        !((grey && samples == 1) || (photometric == PHOTOMETRIC_RGB && samples == 3))) {
        fail("TIFF: a layout of 24-bit samples that is not read here");
    }
    if (width == 0 || height == 0 || width > (1u << 28) / height) fail("TIFF: bad picture size");

    const int bands = samples;
    const std::size_t size = std::size_t{width} * height * static_cast<std::size_t>(bands);
    CHandle<std::uint8_t, g_free> pixels(static_cast<std::uint8_t*>(g_try_malloc(size)));
    if (!pixels) throw std::bad_alloc();
    std::uint32_t rows_per_strip = height;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    // Keeps the strip height between 1 and the picture's, so the division below is never by 0 and
    // the buffer never exceeds one plane or picture of rows.
    rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, height);
    const int planes = planar == PLANARCONFIG_SEPARATE ? bands : 1;
    const int per_pixel = planar == PLANARCONFIG_SEPARATE ? 1 : bands;
    const std::size_t row_bytes = std::size_t{width} * per_pixel * 3;
    std::vector<std::uint8_t> strip(row_bytes * rows_per_strip);
    // Rounds up: 10 rows in strips of 4 give 13 / 4 = 3 strips, the last with 2 rows.
    const std::uint32_t strips_per_plane = (height + rows_per_strip - 1) / rows_per_strip;
    warnings.decoding = true;
    for (int plane = 0; plane < planes; ++plane) {
        for (std::uint32_t s = 0; s < strips_per_plane; ++s) {
            const std::uint32_t first_row = s * rows_per_strip;
            const std::uint32_t rows = std::min(rows_per_strip, height - first_row);
            const tmsize_t want = static_cast<tmsize_t>(row_bytes * rows);
            // libtiff hands 24-bit samples over in the machine's byte order.
            if (TIFFReadEncodedStrip(tiff.get(), static_cast<std::uint32_t>(plane) * strips_per_plane + s, strip.data(),
                                     want) != want) {
                fail("TIFF: cannot decode the picture");
            }
            for (std::uint32_t r = 0; r < rows; ++r) {
                const std::uint8_t* in = strip.data() + row_bytes * r;
                std::uint8_t* out = pixels.get() + (std::size_t{first_row} + r) * width * bands;
                for (std::size_t i = 0; i < std::size_t{width} * per_pixel; ++i) {
                    // Joins three bytes with the lowest first: 01 02 03 becomes 0x030201.
                    const std::uint32_t v = in[3 * i] | (std::uint32_t{in[3 * i + 1]} << 8) | (std::uint32_t{in[3 * i + 2]} << 16);
                    // Adding half the divisor rounds to nearest: 0x800000 gives 128, 0x7fffff
                    // gives 127, and 0xffffff gives 255.
                    auto v8 = static_cast<std::uint8_t>((v * 255ull + 0x7fffff) / 0xffffff);
                    if (photometric == PHOTOMETRIC_MINISWHITE) v8 = static_cast<std::uint8_t>(255 - v8);
                    // In a separate plane, sample i belongs to pixel i: pixel 2 of plane 1 in RGB
                    // goes to 2 * 3 + 1 = 7. Contiguous samples already stand in output order.
                    const std::size_t at = planar == PLANARCONFIG_SEPARATE ? i * bands + plane : i;
                    out[at] = v8;
                }
            }
        }
    }
    // Catches errors that libtiff reported while still returning full strips.
    if (!error.empty()) fail("TIFF: cannot decode the picture");
    if (!warnings.first.empty()) throw std::runtime_error(warnings.first);
    return DecodedPicture{vips::VImage::new_from_memory_steal(pixels.release(), size, static_cast<int>(width),
                                                              static_cast<int>(height), bands, VIPS_FORMAT_UCHAR),
                          {}};
}

}  // namespace lumaro
