// HEIF pictures whose samples are stored as they are (ISO/IEC 23001-17). libheif reads them from
// 1.16 on; before that (Debian 12) the decoder reads them itself. Each layout is written here
// from a picture known in advance, and read both through the HEIF reader (libheif where it
// can, so on newer releases the writer is checked against the reference implementation) and
// by our own reader.

#include "decoder/heif_uncompressed.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>
#include <vips/vips8>

#include "decoder/header_report.h"
#include "decoder/heif_reader.h"
#include "made_pictures.h"
#include "support/heif_box_writer.h"

namespace lumaro {
namespace {

using test::Bytes;
using vips::VImage;

using test::heif_writer::box;
using test::heif_writer::full_box;
using test::heif_writer::put;

// Component types of the standard.
enum Type : std::uint16_t {
    grey = 0,
    Y = 1,
    Cb = 2,
    Cr = 3,
    R = 4,
    G = 5,
    B = 6,
    A = 7,
    // written() fills components of this type with a fixed bit pattern, and the picture it expects
    // has no band for them.
    padded = 12
};

// One component as 'uncC' describes it. `align` is the number of bytes a sample is widened to, and
// 0 packs it straight after the bits before it. {R, 7, 1} takes one byte, a zero bit and then
// seven bits of value.
struct Component {
    Type type;
    int bits = 8;
    int align = 0;
};

// The cases fill this by position, so the order of the fields matters: {{{R}, {G}, {B}}, 0, 1, 0,
// 7, 64, 2, 2} is 4:4:4, by pixel, no pixel size, rows aligned to 7 bytes, tiles to 64, in 2 x 2
// tiles.
struct Layout {
    std::vector<Component> components;
    int sampling = 0;    // 0 4:4:4, 1 4:2:2, 2 4:2:0
    int interleave = 0;  // 0 component, 1 pixel, 2 mixed, 3 row, 4 tile-component
    // An alignment or pixel size of 0 asks for no padding. `columns` and `rows` count tiles, not
    // pixels, and must divide the picture evenly for samples_of() to cover all of it.
    std::uint32_t pixel_size = 0, row_align = 0, tile_align = 0, columns = 1, rows = 1;
};

// Packs samples from the top bit of each byte down. `used_` is the number of bits taken in the
// last byte, and 0 means that the next bit opens a new one.
class BitWriter {
  public:
    // Writes the low `count` bits of `value`, highest first, and drops those above them. bits(5,
    // 3) on an empty writer leaves 101 in the top three bits, the byte 0xa0.
    void bits(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            // A byte is appended as soon as its first bit is written, and as zero. size()
            // therefore counts a part-filled byte as whole, and bits never written in it read as
            // zero padding.
            if (used_ == 0) out_.push_back(0);
            if (((value >> i) & 1U) != 0)
                out_.back() = static_cast<char>(out_.back() | (0x80 >> used_));
            used_ = (used_ + 1) % 8;
        }
    }
    // An aligned sample starts on a byte and has its zero padding in front, so the value sits in
    // the low bits: 12 bits in two bytes are four zeros, then the value. `align` * 8 must be at
    // least `bits`.
    void sample(const Component& c, std::uint32_t value) {
        if (c.align != 0) {
            to_byte();
            bits(0, c.align * 8 - c.bits);
        }
        bits(value, c.bits);
    }
    // Nothing is appended here: the rest of the current byte is already zero, and the next bit
    // opens a new one.
    void to_byte() { used_ = 0; }
    // Pads with zero bytes until the length since `start`, not since the start of the data, is a
    // multiple of `to`. With `to` 0 it still ends the current byte. A row of 96 bytes aligned to 7
    // grows to 98.
    void align(std::size_t start, std::uint32_t to) {
        to_byte();
        while (to != 0 && (out_.size() - start) % to != 0) out_.push_back(0);
    }
    std::size_t size() const { return out_.size(); }
    Bytes& bytes() { return out_; }

  private:
    Bytes out_;
    int used_ = 0;
};

// A sample of a component at (x, y) of its own plane.
using Samples = std::function<std::uint32_t(std::size_t component, int x, int y)>;

bool chroma(Type t) { return t == Cb || t == Cr; }

// Lays out the picture's samples in the order the layout names and returns the bytes for 'mdat'.
// `value` is asked for samples by their place in the component's own plane over the whole picture,
// so the tile's offset is added here and a subsampled plane has its own smaller coordinates.
Bytes samples_of(const Layout& layout, int w, int h, const Samples& value) {
    // Whole-number division: a layout whose tile counts do not divide the picture would lose its
    // right or bottom edge, so the layouts passed here use counts that do, such as 4 x 3 tiles of
    // 16 x 16 in 64 x 48.
    const int tw = w / static_cast<int>(layout.columns), th = h / static_cast<int>(layout.rows);
    // 4:2:2 halves chroma across only, 4:2:0 both ways: a 64 x 48 picture has chroma planes of 32
    // x 48 or 32 x 24.
    const int across = layout.sampling == 0 ? 1 : 2, down = layout.sampling == 2 ? 2 : 1;
    const auto cw = [&](std::size_t c) {
        return chroma(layout.components[c].type) ? tw / across : tw;
    };
    const auto ch = [&](std::size_t c) {
        return chroma(layout.components[c].type) ? th / down : th;
    };
    const std::size_t n = layout.components.size();
    BitWriter out;
    // One component's rows of tile (tx, ty).
    const auto component_tile = [&](std::size_t c, int tx, int ty) {
        for (int y = 0; y < ch(c); ++y) {
            const std::size_t row = out.size();
            for (int x = 0; x < cw(c); ++x)
                out.sample(layout.components[c], value(c, tx * cw(c) + x, ty * ch(c) + y));
            // Runs even when `row_align` is 0, because it also ends the last byte: every row
            // written here starts on a byte whatever the sample depth.
            out.align(row, layout.row_align);
        }
    };
    const int tiles = static_cast<int>(layout.columns * layout.rows);
    // This order needs its own loops, since one component's tiles all come before the next
    // component's, and the padding follows each component's tile. With 16-bit samples, a 32 x 24
    // tile takes 1536 bytes and is padded to 1600 when tiles align to 100.
    if (layout.interleave == 4) {
        for (std::size_t c = 0; c < n; ++c) {
            for (int t = 0; t < tiles; ++t) {
                const std::size_t start = out.size();
                component_tile(c, t % static_cast<int>(layout.columns),
                               t / static_cast<int>(layout.columns));
                out.align(start, layout.tile_align);
            }
        }
        return out.bytes();
    }
    for (int t = 0; t < tiles; ++t) {
        // Tiles are stored left to right, then top to bottom: with two columns, tile 2 is at (0,
        // 1).
        const int tx = t % static_cast<int>(layout.columns),
                  ty = t / static_cast<int>(layout.columns);
        const std::size_t start = out.size();
        if (layout.interleave == 0) {
            for (std::size_t c = 0; c < n; ++c) component_tile(c, tx, ty);
        } else if (layout.interleave == 1) {
            // All components are read at the same (x, y) with the full tile size, so the by-pixel
            // order suits only layouts without subsampled chroma. The by-row order below has the
            // same limit.
            for (int y = 0; y < th; ++y) {
                const std::size_t row = out.size();
                for (int x = 0; x < tw; ++x) {
                    const std::size_t pixel = out.size();
                    for (std::size_t c = 0; c < n; ++c)
                        out.sample(layout.components[c], value(c, tx * tw + x, ty * th + y));
                    // Without a pixel size the pixels run on bit by bit, so 5, 6 and 5 bits fill
                    // exactly two bytes. With one, each pixel is padded from its own first byte:
                    // four 8-bit samples and a size of 6 leave two zero bytes.
                    if (layout.pixel_size != 0) out.align(pixel, layout.pixel_size);
                }
                out.align(row, layout.row_align);
            }
        } else if (layout.interleave == 3) {
            for (int y = 0; y < th; ++y) {
                // Each component's row is padded by itself, so a picture row of three components
                // holds three aligned runs.
                for (std::size_t c = 0; c < n; ++c) {
                    const std::size_t row = out.size();
                    for (int x = 0; x < tw; ++x)
                        out.sample(layout.components[c], value(c, tx * tw + x, ty * th + y));
                    out.align(row, layout.row_align);
                }
            }
        } else {  // mixed: luma by component, then the chroma pairs in the order named
            // `n` stands for "not found yet". The loops after this index the components with
            // `first` and `second`, so a mixed layout must name two chroma components.
            std::size_t first = n, second = n;
            for (std::size_t c = 0; c < n; ++c) {
                if (!chroma(layout.components[c].type)) {
                    // Planes other than chroma are written during the search, so they come before
                    // the chroma pairs wherever the layout lists them.
                    component_tile(c, tx, ty);
                } else if (first == n) {
                    first = c;
                } else {
                    second = c;
                }
            }
            // Pairs are written without sample or row padding. The one mixed case uses 8-bit
            // samples and no alignment, so its chroma rows end on a byte anyway: 32 pairs make 64
            // bytes.
            for (int y = 0; y < ch(first); ++y) {
                for (int x = 0; x < cw(first); ++x) {
                    for (const std::size_t c : {first, second}) {
                        out.bits(value(c, tx * cw(c) + x, ty * ch(c) + y),
                                 layout.components[c].bits);
                    }
                }
            }
        }
        // The padding is counted from the tile's first byte. In the case with rows aligned to 7,
        // 24 rows of 98 bytes make 2352, which a tile alignment of 64 brings to 2368.
        out.align(start, layout.tile_align);
    }
    return out.bytes();
}

// The whole file: the item's description, then its samples in 'mdat'.
Bytes uncompressed_heif(const Layout& layout, int w, int h, const Bytes& samples,
                        const Bytes& more_properties = {}, int more_count = 0) {
    Bytes ispe;
    put(ispe, static_cast<std::uint32_t>(w), 4);
    put(ispe, static_cast<std::uint32_t>(h), 4);
    Bytes cmpd, uncC;
    put(cmpd, layout.components.size(), 4);
    put(uncC, 0, 4);  // profile: none
    put(uncC, layout.components.size(), 4);
    for (std::size_t i = 0; i < layout.components.size(); ++i) {
        const Component& c = layout.components[i];
        put(cmpd, c.type, 2);
        // 'uncC' names a component by its place in 'cmpd', not by its type, so both boxes must be
        // filled in the same order.
        put(uncC, i, 2);
        // Depths are stored less one, so 8 bits are written as 7. The tile counts further down
        // follow the same rule.
        put(uncC, static_cast<std::uint32_t>(c.bits - 1), 1);
        put(uncC, 0, 1);  // unsigned
        put(uncC, static_cast<std::uint32_t>(c.align), 1);
    }
    put(uncC, static_cast<std::uint32_t>(layout.sampling), 1);
    put(uncC, static_cast<std::uint32_t>(layout.interleave), 1);
    put(uncC, 0, 1);  // no blocks
    put(uncC, 0, 1);  // big-endian, nothing else
    put(uncC, layout.pixel_size, 4);
    put(uncC, layout.row_align, 4);
    put(uncC, layout.tile_align, 4);
    put(uncC, layout.columns - 1, 4);
    put(uncC, layout.rows - 1, 4);
    // The order here is the numbering 'ipma' uses, counted from 1: 'ispe' is 1, 'cmpd' 2, 'uncC'
    // 3, and the caller's boxes start at 4.
    const Bytes ipco = box("ipco", full_box("ispe", 0, 0, ispe) + box("cmpd", cmpd) +
                                       full_box("uncC", 0, 0, uncC) + more_properties);
    Bytes ipma;
    put(ipma, 1, 4);  // one item
    put(ipma, 1, 2);
    put(ipma, static_cast<std::uint32_t>(3 + more_count), 1);
    // The top bit marks a property as essential and the low seven hold its index, so property 4 is
    // written as 0x84. `more_count` must be the number of extra boxes the item is to use, as a box
    // left out of this list does not apply to it.
    for (int p = 1; p <= 3 + more_count; ++p) put(ipma, 0x80U | static_cast<std::uint32_t>(p), 1);
    Bytes ftyp = "mif1";
    put(ftyp, 0, 4);
    ftyp += "mif1heic";
    Bytes hdlr;
    put(hdlr, 0, 4);
    hdlr += "pict";
    put(hdlr, 0, 12);
    hdlr.push_back('\0');
    Bytes pitm, iinf, infe;
    put(pitm, 1, 2);
    put(infe, 1, 2);
    put(infe, 0, 2);
    infe += std::string("unci") + '\0';
    put(iinf, 1, 2);
    iinf += full_box("infe", 2, 0, infe);
    // 'iloc' holds the samples' offset from the start of the file, which depends on the size of
    // the box that holds 'iloc'. So the box is built twice, first with 0 to measure it and then
    // with the real offset. The offset takes four bytes either way, so the size does not change.
    const auto meta = [&](std::uint32_t offset) {
        Bytes iloc;
        put(iloc, 0x44, 1);  // offsets and lengths of 4 bytes
        put(iloc, 0, 1);
        put(iloc, 1, 2);  // one item
        put(iloc, 1, 2);
        put(iloc, 0, 2);
        put(iloc, 1, 2);  // one extent
        put(iloc, offset, 4);
        put(iloc, samples.size(), 4);
        return full_box("meta", 0, 0,
                        full_box("hdlr", 0, 0, hdlr) + full_box("pitm", 0, 0, pitm) +
                            full_box("iinf", 0, 0, iinf) + full_box("iloc", 0, 0, iloc) +
                            box("iprp", ipco + full_box("ipma", 0, 0, ipma)));
    };
    const Bytes head = box("ftyp", ftyp);
    // The 8 is the header of 'mdat', its size and its type, which stands between the meta box and
    // the first sample.
    const auto offset = static_cast<std::uint32_t>(head.size() + meta(0).size() + 8);
    // 'mdat' stays last and unpadded: tests recover the samples by taking the last kW * kH * 3
    // bytes of the file.
    return head + meta(offset) + box("mdat", samples);
}

// The span borrows the string's memory, so the string must live as long as the span is used.
std::span<const std::uint8_t> span_of(const Bytes& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Grey as three equal bands, so that a reader that gives grey as RGB compares too.
VImage as_colour(const VImage& image) {
    if (image.bands() > 2) return image;
    const VImage grey = image.extract_band(0);
    const VImage rgb = grey.bandjoin(grey).bandjoin(grey);
    // Grey with alpha becomes four bands, the alpha kept last, so it compares with a reader's
    // RGBA.
    return image.bands() == 2 ? rgb.bandjoin(image.extract_band(1)) : rgb;
}

double worst_difference(const VImage& got, const VImage& want) {
    const VImage a = as_colour(got), b = as_colour(want);
    // Images of different shape have no samples to pair, so the result is a number far above any
    // tolerance used here and the caller's check fails.
    if (a.width() != b.width() || a.height() != b.height() || a.bands() != b.bands()) return 1e9;
    // Signed integers keep a difference below zero as it is until abs() is taken.
    return (a.cast(VIPS_FORMAT_INT) - b.cast(VIPS_FORMAT_INT)).abs().max();
}

// Refused by the uncompressed reader, in words that say `says`.
void expect_refused(const Bytes& file, const std::string& says, const std::string& what) {
    try {
        decode_uncompressed_heif(span_of(file));
        // Only an exception counts as a refusal, so a picture returned from a damaged file is
        // recorded as a failure.
        ADD_FAILURE() << what << ": gave a picture";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << what << ": " << e.what();
    }
}

// Read through the HEIF reader, as the decoder reads any HEIF file, and through the
// uncompressed reader itself: each gives `want`, to within `tolerance`.
void expect_read_as(const Bytes& file, const VImage& want, double tolerance,
                    const std::string& what) {
    // An exception from either reader becomes a failure with the case's name, so the cases after
    // it still run. If the HEIF reader throws, the uncompressed reader is not tried for that file.
    try {
        EXPECT_LE(worst_difference(decode_heif(span_of(file)).image, want), tolerance) << what;
        EXPECT_LE(worst_difference(decode_uncompressed_heif(span_of(file)).image, want), tolerance)
            << what;
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": " << e.what();
    }
}

// The size suits the layouts below: it divides evenly into their tiles, and both sides are even
// for subsampled chroma. The test of tiles that do not fit needs the width not to be a multiple of
// 5.
constexpr int kW = 64, kH = 48;

// Flat blocks of colour: exact through 4:2:0 and at any of the depths below.
const VImage& picture() {
    // Made once and rendered into memory, so later reads do not compute the blocks again.
    static const VImage blocks = test::blocks(kW, kH).copy_memory();
    return blocks;
}

std::uint32_t rgb_at(int band, int x, int y) {
    static const std::vector<std::uint8_t> rgb = test::samples(picture());
    // The samples are interleaved by pixel, row after row: band 2 of the pixel at (1, 1) is at (64
    // + 1) * 3 + 2 = 197.
    return rgb[(static_cast<std::size_t>(y) * kW + x) * 3 + static_cast<std::size_t>(band)];
}

// Takes an 8-bit value to the component's depth. From 8 bits up the full ranges map onto each
// other, so 255 becomes 65535 at 16 bits; below 8 the low bits are dropped, so 200 becomes 25 at 5
// bits.
std::uint32_t scaled(std::uint32_t v8, int bits) {
    return bits >= 8 ? v8 * ((1U << bits) - 1) / 255 : v8 >> (8 - bits);
}

// Returns to 8 bits, rounding to the nearest. 200 stored in 5 bits is 25 and comes back as 206,
// not 200, so the expected picture must go through the same loss as the stored one.
std::uint8_t back_to_8(std::uint32_t v, int bits) {
    const std::uint32_t top = (1U << bits) - 1;
    return static_cast<std::uint8_t>((v * 255 + top / 2) / top);
}

// Full-range BT.601 from the picture's colours, at the component's depth (whose chroma is
// centred on half its range plus one half step).
std::uint32_t ycbcr_at(Type type, int bits, int x, int y) {
    const double r = rgb_at(0, x, y) / 255.0, g = rgb_at(1, x, y) / 255.0,
                 b = rgb_at(2, x, y) / 255.0;
    const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
    const double top = (1 << bits) - 1;
    const double v = type == Y    ? luma * top
                     : type == Cb ? (b - luma) / 1.772 * top + (1 << (bits - 1))
                                  : (r - luma) / 1.402 * top + (1 << (bits - 1));
    // The clamp matters at the top of the range: pure blue at 8 bits gives Cb 127.5 + 128 = 255.5,
    // which would round to 256 and lose its top bit when written in eight.
    return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, top)));
}

struct Case {
    const char* what;
    Layout layout;
    // The largest difference allowed in any sample, in 8-bit steps. Cases that leave it out must
    // match exactly.
    int tolerance = 0;
};

// The picture in the layout, and what a reader must show of it.
std::pair<Bytes, VImage> written(const Layout& layout) {
    const int across = layout.sampling == 0 ? 1 : 2, down = layout.sampling == 2 ? 2 : 1;
    // Gives the stored value for one place in a component's plane. samples_of() calls it for every
    // sample, and the same formulas build the expected picture below, so a change to one needs the
    // same change in the other.
    const Samples value = [&](std::size_t c, int x, int y) -> std::uint32_t {
        const Component& k = layout.components[c];
        switch (k.type) {
            case R:
                return scaled(rgb_at(0, x, y), k.bits);
            case G:
                return scaled(rgb_at(1, x, y), k.bits);
            case B:
                return scaled(rgb_at(2, x, y), k.bits);
            case grey:
                // A grey picture is the green band alone; the expected picture takes the same
                // band.
                return scaled(rgb_at(1, x, y), k.bits);
            case A:
                // The ramp changes along both x and y, so alpha read from the wrong column, row or
                // tile does not match.
                return scaled(static_cast<std::uint32_t>((x * 4 + y) % 256), k.bits);
            case Y:
                return ycbcr_at(Y, k.bits, x, y);
            case Cb:
            case Cr:
                // A chroma place is taken back to picture coordinates: (3, 5) in 4:2:0 reads the
                // pixel at (6, 10). One pixel can stand for its group because the picture is made
                // of flat blocks.
                return ycbcr_at(k.type, k.bits, x * across, y * down);
            default:
                return 0x5a5a & ((1U << k.bits) - 1);  // padding: must be ignored
        }
    };
    std::vector<std::uint8_t> want;
    bool colour = false, alpha = false;
    for (const Component& k : layout.components) {
        colour = colour || k.type == R || k.type == Y;
        alpha = alpha || k.type == A;
    }
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            // The expected bands are always red, green, blue and then alpha, whatever order the
            // layout stores them in.
            if (colour) {
                for (int band = 0; band < 3; ++band) {
                    const auto bits = [&] {
                        for (const Component& k : layout.components) {
                            if (k.type == (band == 0 ? R : band == 1 ? G : B)) return k.bits;
                        }
                        // A YCbCr layout has no R, G or B component, so its expected colours are
                        // the original 8-bit ones, and the case's tolerance absorbs the rounding
                        // of the conversion.
                        return 8;
                    }();
                    want.push_back(back_to_8(scaled(rgb_at(band, x, y), bits), bits));
                }
            } else {
                // The depth is taken from the first component, so a grey layout must list its grey
                // before its alpha.
                want.push_back(back_to_8(scaled(rgb_at(1, x, y), layout.components[0].bits),
                                         layout.components[0].bits));
            }
            if (alpha) {
                int bits = 8;
                for (const Component& k : layout.components) bits = k.type == A ? k.bits : bits;
                want.push_back(
                    back_to_8(scaled(static_cast<std::uint32_t>((x * 4 + y) % 256), bits), bits));
            }
        }
    }
    const int bands = (colour ? 3 : 1) + (alpha ? 1 : 0);
    return {uncompressed_heif(layout, kW, kH, samples_of(layout, kW, kH, value)),
            test::from_rows(want, kW, kH, bands)};
}

TEST(UncompressedHeif, EveryLayoutShowsThePictureItHolds) {
    const Case cases[] = {
        {"RGB, by component", {{{R}, {G}, {B}}, 0, 0}},
        {"RGB, by pixel, 2 x 2 tiles, rows and tiles aligned",
         {{{R}, {G}, {B}}, 0, 1, 0, 7, 64, 2, 2}},
        {"RGBA, by pixel, each pixel padded to 6 bytes", {{{R}, {G}, {B}, {A}}, 0, 1, 6}},
        // libheif rounds 5 and 6 bits to 8 its own way.
        {"R5 G6 B5 by pixel", {{{R, 5}, {G, 6}, {B, 5}}, 0, 1}, 1},
        {"R7 G7 B7 by row, 4 x 3 tiles", {{{R, 7}, {G, 7}, {B, 7}}, 0, 3, 0, 0, 0, 4, 3}},
        {"R7 G7 B7, each sample in a byte, by pixel", {{{R, 7, 1}, {G, 7, 1}, {B, 7, 1}}, 0, 1}},
        {"R G padding B by pixel", {{{R}, {G}, {padded}, {B}}, 0, 1}},
        {"16-bit RGB by tile-component, 2 x 2 tiles, tiles aligned",
         {{{R, 16}, {G, 16}, {B, 16}}, 0, 4, 0, 0, 100, 2, 2}},
        {"12-bit grey with 10-bit alpha in two bytes each, by component",
         {{{grey, 12, 2}, {A, 10, 2}}, 0, 0}},
        {"YCbCr 4:2:0, mixed", {{{Y}, {Cb}, {Cr}}, 2, 2}, 2},
        {"YCbCr 4:2:2 Cr first, by component, 2 x 1 tiles",
         {{{Y}, {Cr}, {Cb}}, 1, 0, 0, 0, 0, 2, 1},
         2},
        {"16-bit YCbCr 4:4:4, by tile-component, 2 x 2 tiles",
         {{{Y, 16}, {Cb, 16}, {Cr, 16}}, 0, 4, 0, 0, 0, 2, 2},
         2},
    };
    for (const Case& c : cases) {
        const auto [file, want] = written(c.layout);
        expect_read_as(file, want, c.tolerance, c.what);
    }
}

TEST(UncompressedHeif, RotationAndMirroringAreApplied) {
    const Layout layout{{{R}, {G}, {B}}, 0, 1};
    const auto [plain, want] = written(layout);
    // The samples are reused as they are, and only the header is built anew, with the two extra
    // properties.
    const Bytes samples = plain.substr(plain.size() - static_cast<std::size_t>(kW * kH * 3));
    // A quarter turn anticlockwise, then top and bottom swapped.
    Bytes irot, imir;
    put(irot, 1, 1);
    put(imir, 0, 1);
    const Bytes file =
        uncompressed_heif(layout, kW, kH, samples, box("irot", irot) + box("imir", imir), 2);
    // libvips turns clockwise, so 270 degrees is the quarter turn anticlockwise. The turn comes
    // before the flip, in the order the properties are listed; the other way round gives a
    // different picture.
    const VImage expected = want.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_VERTICAL);
    EXPECT_EQ(worst_difference(decode_heif(span_of(file)).image, expected), 0);
    EXPECT_EQ(worst_difference(decode_uncompressed_heif(span_of(file)).image, expected), 0);
}

// The decoder refuses a picture whose header claims more memory than the request allows,
// before it holds any of it.
TEST(UncompressedHeif, TheMemoryAPictureNeedsIsWeighedBeforeItIsRead) {
    const auto [file, want] = written(Layout{{{R}, {G}, {B}}, 0, 1});
    decoder::set_picture_memory_limit(static_cast<std::uint64_t>(kW) * kH *
                                      3);  // its 8-bit pixels alone
    // These are EXPECT checks, so a reader that does not refuse still lets the test go on to lift
    // the limit, which would otherwise stay set for the tests that follow.
    EXPECT_THROW(decode_uncompressed_heif(span_of(file)), decoder::ImplausibleSize);
    EXPECT_THROW(decode_heif(span_of(file)), decoder::ImplausibleSize);
    decoder::set_picture_memory_limit(0);
    // Reading the same file once the limit is lifted shows that the limit caused the refusals, not
    // the file.
    EXPECT_EQ(decode_uncompressed_heif(span_of(file)).image.width(), kW);
}

TEST(UncompressedHeif, DamageAndUnreadLayoutsFailWithTheirReason) {
    const Layout rgb{{{R}, {G}, {B}}, 0, 1};
    const auto [whole, want] = written(rgb);
    const Bytes samples = whole.substr(whole.size() - static_cast<std::size_t>(kW * kH * 3));
    Layout odd_tiles = rgb;
    odd_tiles.columns = 5;  // 64 is not a multiple of 5
    // Two of these are short in different ways. With the samples cut, 'iloc' and 'mdat' agree on
    // 9215 bytes, one fewer than the picture needs; with the file cut, the header still promises
    // bytes that are not there.
    const struct {
        const char* what;
        Bytes file;
        const char* says;
    } cases[] = {
        {"samples cut short", uncompressed_heif(rgb, kW, kH, samples.substr(0, samples.size() - 1)),
         "end early"},
        {"tiles that do not divide the picture", uncompressed_heif(odd_tiles, kW, kH, samples),
         "tiles"},
        {"a size no picture has", uncompressed_heif(rgb, 200000, 200000, samples), ""},
        {"a file cut short", whole.substr(0, whole.size() - 10), "damaged"},
    };
    for (const auto& c : cases) expect_refused(c.file, c.says, c.what);
}

// ---- Generic compression ('cmpC', 'icef') ----

enum class Packing { deflate, zlib, brotli };

Bytes packed(Packing packing, const Bytes& raw) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(raw.data());
    if (packing == Packing::brotli) {
        // On the way in `size` is the room in the buffer; the encoder replaces it with the length
        // it wrote, and the buffer is cut to that.
        std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
        Bytes out(size, '\0');
        EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, raw.size(), in, &size,
                                          reinterpret_cast<std::uint8_t*>(out.data())));
        return out.substr(0, size);
    }
    z_stream z{};
    // A negative window size makes zlib write a bare deflate stream, without the header and
    // checksum of the zlib format.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, packing == Packing::deflate ? -MAX_WBITS : MAX_WBITS,
                           8, Z_DEFAULT_STRATEGY),
              Z_OK);
    // deflateBound() gives room for the worst case, so the single call with Z_FINISH can end the
    // stream.
    Bytes out(deflateBound(&z, static_cast<uLong>(raw.size())), '\0');
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

const char* four_cc(Packing packing) {
    return packing == Packing::deflate ? "defl" : packing == Packing::zlib ? "zlib" : "brot";
}

// The samples cut into `units` equal runs (rows or tiles, as the layout stores them), each
// packed on its own; the item's data and its 'cmpC' and 'icef' boxes. Without an index the
// streams simply follow one another.
std::pair<Bytes, Bytes> compressed(const Bytes& raw, Packing packing, int unit_type, int units,
                                   bool indexed = true) {
    Bytes cmpC = four_cc(packing);
    put(cmpC, static_cast<std::uint32_t>(unit_type), 1);
    Bytes properties = full_box("cmpC", 0, 0, cmpC);
    if (!indexed) {
        Bytes data;
        // Any remainder of this division would be dropped, so `units` must divide the samples:
        // 9216 bytes in 8 tiles are 1152 each, and in 48 rows 192, which is 64 pixels of 3 bytes.
        const std::size_t each = raw.size() / static_cast<std::size_t>(units);
        for (int u = 0; u < units; ++u) {
            data += packed(packing, raw.substr(static_cast<std::size_t>(u) * each, each));
        }
        return {data, properties};
    }
    Bytes data, icef;
    put(icef, (3U << 5) | (3U << 2), 1);  // 32-bit offsets and sizes
    put(icef, static_cast<std::uint32_t>(units), 4);
    const std::size_t each = raw.size() / static_cast<std::size_t>(units);
    for (int u = 0; u < units; ++u) {
        const Bytes unit = packed(packing, raw.substr(static_cast<std::size_t>(u) * each, each));
        // Offsets count from the start of the item's data, so the length so far is recorded before
        // the unit is appended. The first unit is at 0.
        put(icef, data.size(), 4);
        put(icef, unit.size(), 4);
        data += unit;
    }
    return {data, properties + full_box("icef", 0, 0, icef)};
}

TEST(UncompressedHeif, GenericCompressionIsInflated) {
    const struct {
        const char* what;
        Layout layout;
        Packing packing;
        int unit_type;  // 0 the whole item, 2 a tile, 3 a row
        int units;
        bool indexed = true;
    } cases[] = {
        {"deflate, the whole item in one stream",
         {{{R}, {G}, {B}}, 0, 1},
         Packing::deflate,
         0,
         1,
         false},
        // As earlier drafts wrote them: the top bit set, the tiles' streams one after another.
        {"zlib, tile by tile without an index",
         {{{R}, {G}, {B}}, 0, 1, 0, 0, 0, 4, 2},
         Packing::zlib,
         0x82,
         8,
         false},
        {"zlib, row by row", {{{R}, {G}, {B}}, 0, 1}, Packing::zlib, 3, kH},
        {"Brotli, tile by tile", {{{R}, {G}, {B}}, 0, 1, 0, 0, 0, 2, 2}, Packing::brotli, 2, 4},
        {"zlib, 16-bit samples by component in one indexed unit",
         {{{R, 16}, {G, 16}, {B, 16}}, 0, 0},
         Packing::zlib,
         1,
         1},
    };
    for (const auto& c : cases) {
        const auto [plain, want] = written(c.layout);
        // The components of each of these layouts are red, green and blue in that order, so a
        // component's index serves as its band.
        const Bytes raw = samples_of(c.layout, kW, kH, [&](std::size_t component, int x, int y) {
            const int bits = c.layout.components[component].bits;
            return scaled(rgb_at(static_cast<int>(component), x, y), bits);
        });
        const auto [data, properties] = compressed(raw, c.packing, c.unit_type, c.units, c.indexed);
        const Bytes file = uncompressed_heif(c.layout, kW, kH, data, properties,
                                             properties.find("icef") != Bytes::npos ? 2 : 1);
        // Guards the test itself: the packed file must be smaller than the plain one even with its
        // extra boxes.
        EXPECT_LT(file.size(), plain.size()) << c.what;
        expect_read_as(file, want, 0, c.what);
    }
}

TEST(UncompressedHeif, CompressedSamplesAreBoundedByThePictureTheyHold) {
    const Layout rgb{{{R}, {G}, {B}}, 0, 1};
    const auto [plain, want] = written(rgb);
    const Bytes raw = plain.substr(plain.size() - static_cast<std::size_t>(kW * kH * 3));
    // Only one extra property is given to the item, the 'cmpC' box, which comes first.
    const auto file_of = [&](const std::pair<Bytes, Bytes>& packed_samples) {
        return uncompressed_heif(rgb, kW, kH, packed_samples.first, packed_samples.second, 1);
    };
    // A stream that inflates to a thousand times the picture: 9.4 MB from a few KB.
    Bytes bomb;
    for (int i = 0; i < 1000; ++i) bomb += raw;
    auto cut = compressed(raw, Packing::zlib, 0, 1, false);
    // The last four bytes of a zlib stream are its checksum, so cutting eight also removes the end
    // of the deflate data. The boxes are built afterwards around what is left, so only the stream
    // is damaged, not the file's structure.
    cut.first.resize(cut.first.size() - 8);
    Bytes unknown = "lzma";
    put(unknown, 0, 1);
    const struct {
        const char* what;
        Bytes file;
        const char* says;
    } cases[] = {
        {"zlib inflating past the picture", file_of(compressed(bomb, Packing::zlib, 0, 1)),
         "inflate past"},
        {"Brotli inflating past the picture", file_of(compressed(bomb, Packing::brotli, 0, 1)),
         "inflate past"},
        {"a stream cut short", file_of(cut), "end early"},
        {"a compression nobody names",
         file_of({packed(Packing::zlib, raw), full_box("cmpC", 0, 0, unknown)}),
         "'lzma' are not supported"},
        {"a kind of unit nobody names",
         file_of({packed(Packing::zlib, raw), full_box("cmpC", 0, 0, Bytes("zlib") + '\5')}),
         "unknown kind"},
    };
    for (const auto& c : cases) expect_refused(c.file, c.says, c.what);
    // The inflated samples are weighed with the rest before a byte is inflated: a limit that
    // leaves room for everything but them refuses the picture.
    const Bytes small = file_of(compressed(raw, Packing::zlib, 0, 1, false));
    decoder::set_picture_memory_limit(decoder::whole_frame_bytes(kW, kH, 3, 2) +
                                      decoder::whole_frame_bytes(kW, kH, 4, 1) + small.size() +
                                      1024);
    EXPECT_THROW(decode_uncompressed_heif(span_of(small)), decoder::ImplausibleSize);
    // The limit outlives the call that set it. Lifting it and reading the same file again shows
    // that the refusal came from the limit alone.
    decoder::set_picture_memory_limit(0);
    EXPECT_EQ(decode_uncompressed_heif(span_of(small)).image.width(), kW);
}

}  // namespace
}  // namespace lumaro
