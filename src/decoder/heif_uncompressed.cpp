/*
 * Turns the primary picture of a HEIF file, when it is stored as plain samples and not as coded
 * video, into 8-bit grey or RGB pixels with optional alpha. decode_uncompressed_heif drives the
 * work: layout_of turns the item's boxes into a Layout, Reader walks the tiles with Bits and fills
 * one 16-bit Plane per component, and pixels_of joins the planes. Samples under a generic
 * compression are inflated in between, before Reader sees them. Plane i belongs to component i of
 * the layout throughout, so both vectors must keep one order and length. Layouts that cannot be
 * read end in an exception.
 */
#include "decoder/heif_uncompressed.h"

#include <glib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_handle.h"
#include "decoder/header_report.h"
#include "decoder/heif_boxes.h"
#include "decoder/heif_generic_compression.h"
#include "decoder/ycbcr.h"

namespace lumaro {

namespace {

using heif::Box;
using heif::damaged;
using heif::Fields;

// For a layout that may be well formed but is not read here. The argument completes the sentence,
// so it has to read like "with a palette". Being noreturn, it may end a switch case or a branch
// that would otherwise owe a value.
[[noreturn]] void unsupported(const std::string& what) {
    throw std::runtime_error("heif: uncompressed pictures " + what + " are not supported");
}

// ---- The layout of the samples ('uncC' and 'cmpd') ----

enum class Kind { grey, y, cb, cr, red, green, blue, alpha, skipped };

// One sample as stored. The order of these in Layout::components is the order in which the samples
// are read from the data.
struct Component {
    Kind kind = Kind::skipped;
    // From 1 to 16 once layout_of has accepted it, so that a value fits a Plane's 16-bit samples.
    int bits = 8;
    int align = 0;  // bytes each sample is padded to (its value in the low bits); 0: packed
};

// The numbers here and in Sampling are the file's own: layout_of checks the range of the byte and
// casts it straight to the enum, so neither the values nor their order may change.
enum Interleave { by_component = 0, by_pixel = 1, mixed = 2, by_row = 3, by_tile_component = 4 };
enum Sampling { full = 0, half_across = 1, half_both = 2 };

// The defaults are a working layout in themselves: the short form of 'uncC' sets only the
// components and relies on them for one tile, full chroma, pixel order and no padding.
struct Layout {
    std::vector<Component> components;
    Sampling sampling = full;
    Interleave interleave = by_pixel;
    // In bytes, like the two alignments below; 0 means that nothing is padded.
    std::uint32_t pixel_size = 0;
    std::uint32_t row_align = 0;
    std::uint32_t tile_align = 0;
    // At least 1, as is tile_rows: Reader and stored_bytes_at_most divide by them.
    std::uint32_t tile_columns = 1;
    std::uint32_t tile_rows = 1;
};

// A type that is not shown still becomes a component, because its bits lie among those of the
// others and have to be read past. Types that would change the meaning of the whole picture are
// refused instead.
Kind kind_of(std::uint16_t type) {
    switch (type) {
        case 0:
            return Kind::grey;
        case 1:
            return Kind::y;
        case 2:
            return Kind::cb;
        case 3:
            return Kind::cr;
        case 4:
            return Kind::red;
        case 5:
            return Kind::green;
        case 6:
            return Kind::blue;
        case 7:
            return Kind::alpha;
        case 10:
            unsupported("with a palette");
        case 11:
            unsupported("of a sensor's filter array");
        case 13:
        case 14:
        case 15:
        case 16:
            unsupported("in CMYK");
        default:
            return Kind::skipped;  // depth, disparity, padding, a maker's own: not shown
    }
}

// Lists the types in the order of the box, since the entries of 'uncC' refer to them by index.
std::vector<std::uint16_t> component_types(const Box& cmpd) {
    Fields f(cmpd.body);
    const std::uint32_t count = f.u32();
    std::vector<std::uint16_t> types;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint16_t type = f.u16();
        if (type >= 0x8000) {  // named by a URI, ended by a zero byte
            const std::span<const std::uint8_t> rest = f.rest();
            const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
            if (end == rest.end()) damaged("a component's name is not ended");
            // Steps over the name and its zero byte, so that the next type is read from the right
            // place: a name of three letters moves the cursor by 4.
            f.skip(static_cast<std::size_t>(end - rest.begin()) + 1);
        }
        types.push_back(type);
    }
    return types;
}

// Every read moves the cursor on, so the reads must stay in the order of the box, even where a
// value is only checked further down. What comes back keeps the rules that Reader builds on:
// samples of 1 to 16 bits, tile counts of at least 1, subsampled chroma only in the orders that
// read each component with its own tile size.
Layout layout_of(const Box& uncC, const std::optional<Box>& cmpd) {
    Fields f(uncC.body);
    const std::uint8_t version = f.version();
    const std::string_view profile = f.four_cc();
    Layout layout;
    if (version == 1) {
        // The short form names one of a few layouts, all of 8-bit samples stored by pixel.
        const auto rgb = [](std::initializer_list<Kind> kinds) {
            std::vector<Component> components;
            for (const Kind kind : kinds) components.push_back({kind, 8, 0});
            return components;
        };
        if (profile == "rgb3") {
            layout.components = rgb({Kind::red, Kind::green, Kind::blue});
        } else if (profile == "rgba") {
            layout.components = rgb({Kind::red, Kind::green, Kind::blue, Kind::alpha});
        } else if (profile == "abgr") {
            layout.components = rgb({Kind::alpha, Kind::blue, Kind::green, Kind::red});
        } else {
            unsupported("of the profile '" + std::string(profile) + "'");
        }
        return layout;
    }
    if (version != 0) unsupported("described by a newer version of the standard");
    if (!cmpd) damaged("the picture's components are not described");
    const std::vector<std::uint16_t> types = component_types(*cmpd);
    const std::uint32_t count = f.u32();
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint16_t index = f.u16();
        // Stored less one: a byte of 9 means 10 bits. The sum is an int because a byte of 255
        // gives 256, which the depth check below must see.
        const int bits = f.u8() + 1;
        const std::uint8_t format = f.u8();
        const int align = f.u8();
        if (index >= types.size()) damaged("a component that is not described");
        if (format != 0) unsupported("of signed, floating-point or complex samples");
        if (bits > 16) unsupported("of samples deeper than 16 bits");
        // A sample of 10 bits cannot stand in one byte (8 < 10) but can in two (16). Bits::sample
        // needs this, as it takes the difference for the count of padding bits.
        if (align != 0 && align * 8 < bits) damaged("a sample is wider than its alignment");
        if (align > 2) unsupported("of samples aligned to more than two bytes");
        layout.components.push_back({kind_of(types[index]), bits, align});
    }
    const std::uint8_t sampling = f.u8();
    const std::uint8_t interleave = f.u8();
    const std::uint8_t block_size = f.u8();
    const std::uint8_t flags = f.u8();
    layout.pixel_size = f.u32();
    layout.row_align = f.u32();
    layout.tile_align = f.u32();
    const std::uint32_t columns = f.u32();
    const std::uint32_t rows = f.u32();
    if (sampling > half_both) unsupported("with 4:1:1 chroma");
    if (interleave > by_tile_component) unsupported("stored by multiple Y samples");
    if (block_size != 0 || (flags & 0x70) != 0) unsupported("stored in blocks");
    const bool wide = std::any_of(layout.components.begin(), layout.components.end(),
                                  [](const Component& c) { return c.bits > 8; });
    // Byte order makes no difference to samples of 8 bits or fewer, so the flag is refused only
    // when some component is deeper.
    if ((flags & 0x80) != 0 && wide) unsupported("of little-endian samples");
    // The counts are stored less one as well, and adding 1 to UINT32_MAX would wrap round to 0, a
    // divisor later on.
    if (columns == UINT32_MAX || rows == UINT32_MAX) damaged("an impossible number of tiles");
    layout.sampling = static_cast<Sampling>(sampling);
    layout.interleave = static_cast<Interleave>(interleave);
    layout.tile_columns = columns + 1;
    layout.tile_rows = rows + 1;
    if (layout.pixel_size != 0 && layout.interleave != by_pixel)
        unsupported("with a pixel size outside pixel order");
    // Both orders are read with the tile size of component 0 for all of them, which holds only
    // while every plane has the same size.
    if (layout.sampling != full && (layout.interleave == by_pixel || layout.interleave == by_row)) {
        unsupported("with subsampled chroma stored by pixel or row");
    }
    // Mixed order differs from component order only in pairing the chroma samples, and is accepted
    // only with chroma that is subsampled.
    if (layout.sampling == full && layout.interleave == mixed)
        damaged("mixed order without subsampled chroma");
    return layout;
}

// ---- Reading the samples ----

// The samples of one component, at its own resolution.
struct Plane {
    int width = 0;
    int height = 0;
    int across = 1;  // the picture's columns, then rows, to one sample
    int down = 1;
    // Row after row without padding, width * height of them. Empty for a skipped component, which
    // Reader::put takes as the sign to drop the value.
    std::vector<std::uint16_t> samples;
};

// Bits read from the most significant down, as the standard stores them.
class Bits {
  public:
    explicit Bits(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Callers ask for at most 16 bits. A count of 0 returns 0 and moves nothing, which happens
    // when a 16-bit sample is aligned to two bytes. Whole bytes on a byte boundary take the short
    // way; when too few bytes are left, the loop below runs instead and reports the early end.
    std::uint32_t read(int count) {
        // The position can lie past the end after align, so it is compared before the subtraction,
        // which is unsigned and would wrap to a huge count.
        if (bit_ == 0 && (count == 8 || count == 16) && at_ <= bytes_.size() &&
            bytes_.size() - at_ >= static_cast<std::size_t>(count / 8)) {
            const std::uint32_t value =
                count == 8 ? bytes_[at_] : (std::uint32_t{bytes_[at_]} << 8) | bytes_[at_ + 1];
            at_ += static_cast<std::size_t>(count / 8);
            return value;
        }
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (bit_ == 0 && at_ >= bytes_.size()) damaged("the picture's samples end early");
            // The highest bit comes first: two reads of 4 bits from the byte 0xA5 give 0xA and
            // then 0x5.
            value = (value << 1) | ((bytes_[at_] >> (7 - bit_)) & 1U);
            if (++bit_ == 8) {
                bit_ = 0;
                ++at_;
            }
        }
        return value;
    }
    // An aligned sample starts on a byte and has its value in the low bits. With 12 bits in two
    // bytes, 0x0A 0xBC skips 4 bits and yields 0xABC.
    std::uint32_t sample(const Component& c) {
        if (c.align == 0) return read(c.bits);
        to_byte();
        read(c.align * 8 - c.bits);  // the padding above the value
        return read(c.bits);
    }
    void to_byte() {
        if (bit_ != 0) {
            bit_ = 0;
            ++at_;
        }
    }
    // Skips to the next multiple of `size` bytes from `start` (after ending the byte).
    void align(std::size_t start, std::uint32_t size) {
        to_byte();
        if (size == 0) return;
        // With a start at 100, a position of 110 and a size of 8, the residual is 2 and the cursor
        // moves by 6 to 116. The end of the data is not checked here, so padding missing after the
        // last row does no harm; a later read past the end is what fails.
        const std::size_t residual = (at_ - start) % size;
        if (residual != 0) at_ += size - residual;
    }
    std::size_t at() const { return at_; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    int bit_ = 0;
};

bool is_chroma(Kind kind) { return kind == Kind::cb || kind == Kind::cr; }

// Used in one order: the constructor checks the tiles against the picture and allocates the
// planes, read_all fills them, and planes hands them out. It keeps a reference to the layout,
// which must therefore outlive it.
class Reader {
  public:
    Reader(const Layout& layout, int width, int height) : layout_(layout) {
        // Compared as unsigned numbers before the casts below, since a count beyond INT_MAX would
        // turn negative as an int.
        if (layout.tile_columns > static_cast<std::uint32_t>(width) ||
            layout.tile_rows > static_cast<std::uint32_t>(height)) {
            damaged("more tiles than pixels");
        }
        // All tiles have the same size: 640 columns in 4 tiles make 160 each. A remainder is
        // refused below, as it would leave columns or rows that no tile covers.
        tile_w_ = width / static_cast<int>(layout.tile_columns);
        tile_h_ = height / static_cast<int>(layout.tile_rows);
        if (tile_w_ < 1 || tile_h_ < 1 ||
            static_cast<std::uint32_t>(width) % layout.tile_columns != 0 ||
            static_cast<std::uint32_t>(height) % layout.tile_rows != 0) {
            damaged("the tiles do not divide the picture");
        }
        const int across = layout.sampling == full ? 1 : 2;
        const int down = layout.sampling == half_both ? 2 : 1;
        // Each tile stores its own chroma, so its sides must halve evenly: a tile 15 wide would
        // need seven and a half chroma samples to a row.
        if (tile_w_ % across != 0 || tile_h_ % down != 0)
            damaged("subsampled chroma of an odd tile");
        for (const Component& c : layout.components) {
            const bool sub = is_chroma(c.kind);
            Plane plane;
            plane.across = sub ? across : 1;
            plane.down = sub ? down : 1;
            plane.width = width / plane.across;
            plane.height = height / plane.down;
            // A skipped component keeps its width and height, because its samples are still walked
            // to move the cursor on, but takes no memory for them.
            if (c.kind != Kind::skipped)
                plane.samples.assign(static_cast<std::size_t>(plane.width) * plane.height, 0);
            planes_.push_back(std::move(plane));
        }
    }

    // Tiles hold equal numbers of samples, so only the first is measured and its padded length
    // becomes the distance between tiles. If tile 0 ends after 1000 bytes and tiles are aligned to
    // 256, the stride is 1024 and tile 3 starts at 3072.
    void read_all(std::span<const std::uint8_t> data) {
        const std::uint32_t tiles = layout_.tile_columns * layout_.tile_rows;
        if (layout_.interleave == by_tile_component) {
            // Each component of every tile, then the next component.
            std::size_t base = 0;
            for (std::size_t c = 0; c < planes_.size(); ++c) {
                // Measured afresh for each component, as a chroma tile may be shorter than a luma
                // tile. While it is 0, tile 0 starts at the base itself.
                std::size_t stride = 0;
                for (std::uint32_t t = 0; t < tiles; ++t) {
                    const std::size_t at = base + stride * t;
                    // subspan must not start beyond the end of the data. A start exactly at the
                    // end is let through, and the first read then reports the missing samples.
                    if (at > data.size()) damaged("the picture's samples end early");
                    Bits bits(data.subspan(at));
                    read_component(bits, c, t);
                    if (t == 0) stride = aligned(bits.at(), layout_.tile_align);
                }
                base += stride * tiles;
            }
            return;
        }
        std::size_t stride = 0;
        for (std::uint32_t t = 0; t < tiles; ++t) {
            const std::size_t at = stride * t;
            if (at > data.size()) damaged("the picture's samples end early");
            Bits bits(data.subspan(at));
            read_tile(bits, t);
            if (t == 0) stride = aligned(bits.at(), layout_.tile_align);
        }
    }

    std::vector<Plane>& planes() { return planes_; }

  private:
    static std::size_t aligned(std::size_t size, std::uint32_t to) {
        return to == 0 || size % to == 0 ? size : size + to - size % to;
    }

    // The component's tile size and where the tile starts in its plane.
    struct Span {
        int x0, y0, w, h;
    };
    // Tiles are numbered along the rows. In a picture of 640 by 480 with 4 columns and 3 rows of
    // tiles, tile 5 is in column 1 of row 1: its luma starts at 160, 160, and chroma halved both
    // ways starts at 80, 80 in its smaller plane.
    Span tile_span(std::size_t c, std::uint32_t t) const {
        const Plane& p = planes_[c];
        const int w = tile_w_ / p.across;
        const int h = tile_h_ / p.down;
        return {static_cast<int>(t % layout_.tile_columns) * w,
                static_cast<int>(t / layout_.tile_columns) * h, w, h};
    }

    // Takes a value for each sample read, also of skipped components, so that the loops need not
    // tell them apart.
    void put(std::size_t c, int x, int y, std::uint32_t value) {
        Plane& p = planes_[c];
        if (!p.samples.empty())
            p.samples[static_cast<std::size_t>(y) * p.width + x] =
                static_cast<std::uint16_t>(value);
    }

    // One component's rows of one tile, each row ended on a byte and aligned.
    void read_component(Bits& bits, std::size_t c, std::uint32_t t) {
        const Span s = tile_span(c, t);
        for (int y = 0; y < s.h; ++y) {
            // Row padding is counted from where this row began, not from the start of the tile.
            const std::size_t row = bits.at();
            for (int x = 0; x < s.w; ++x)
                put(c, s.x0 + x, s.y0 + y, bits.sample(layout_.components[c]));
            bits.align(row, layout_.row_align);
        }
    }

    void read_tile(Bits& bits, std::uint32_t t) {
        const std::vector<Component>& components = layout_.components;
        switch (layout_.interleave) {
            case by_component:
                for (std::size_t c = 0; c < components.size(); ++c) read_component(bits, c, t);
                return;
            case by_pixel: {
                // Component 0 speaks for all of them: chroma is not subsampled in this order.
                const Span s = tile_span(0, t);
                for (int y = 0; y < s.h; ++y) {
                    const std::size_t row = bits.at();
                    for (int x = 0; x < s.w; ++x) {
                        // Pixels follow on bit by bit, unless each has its size in bytes.
                        if (layout_.pixel_size != 0) bits.to_byte();
                        // Three 8-bit samples with a pixel size of 4 use 3 bytes, and the align
                        // below skips the fourth. A pixel that used 5 would be aligned to 8 and
                        // spoil all that follow, hence the check between.
                        const std::size_t pixel = bits.at();
                        for (std::size_t c = 0; c < components.size(); ++c) {
                            put(c, s.x0 + x, s.y0 + y, bits.sample(components[c]));
                        }
                        if (layout_.pixel_size != 0) {
                            bits.to_byte();
                            if (bits.at() - pixel > layout_.pixel_size)
                                damaged("a pixel is larger than its size");
                            bits.align(pixel, layout_.pixel_size);
                        }
                    }
                    bits.align(row, layout_.row_align);
                }
                return;
            }
            case by_row: {
                const Span s = tile_span(0, t);
                for (int y = 0; y < s.h; ++y) {
                    for (std::size_t c = 0; c < components.size(); ++c) {
                        // Each component's run within a row is padded by itself, so the start is
                        // taken once per component and not once per row.
                        const std::size_t row = bits.at();
                        for (int x = 0; x < s.w; ++x)
                            put(c, s.x0 + x, s.y0 + y, bits.sample(components[c]));
                        bits.align(row, layout_.row_align);
                    }
                }
                return;
            }
            case mixed: {
                // Luma (and alpha) by component; the two chroma components' samples in pairs,
                // the first named first, in one run of rows.
                bool chroma_read = false;
                for (std::size_t c = 0; c < components.size(); ++c) {
                    if (!is_chroma(components[c].kind)) {
                        read_component(bits, c, t);
                        continue;
                    }
                    // The second chroma component was read along with the first. Reading it again
                    // would take the bytes of whatever component comes next.
                    if (chroma_read) continue;
                    std::size_t other = c + 1;
                    while (other < components.size() && !is_chroma(components[other].kind)) ++other;
                    if (other == components.size() ||
                        components[other].kind == components[c].kind) {
                        damaged("mixed order with one chroma component");
                    }
                    for (const std::size_t k : {c, other}) {
                        // Whole bytes keep each pair on a byte boundary, so the cursor also ends
                        // on one for the component that follows.
                        if (components[k].bits % 8 != 0)
                            unsupported("of mixed order with chroma not in whole bytes");
                    }
                    // One span serves both chroma components, since both planes are subsampled
                    // alike.
                    const Span s = tile_span(c, t);
                    for (int y = 0; y < s.h; ++y) {
                        for (int x = 0; x < s.w; ++x) {
                            put(c, s.x0 + x, s.y0 + y, bits.read(components[c].bits));
                            put(other, s.x0 + x, s.y0 + y, bits.read(components[other].bits));
                        }
                    }
                    chroma_read = true;
                }
                return;
            }
            case by_tile_component:
                return;  // read by read_all
        }
    }

    const Layout& layout_;
    int tile_w_ = 0;
    int tile_h_ = 0;
    std::vector<Plane> planes_;
};

// ---- To 8-bit pixels ----

std::uint8_t to_8_bits(std::uint32_t value, int bits) {
    if (bits == 8) return static_cast<std::uint8_t>(value);
    // Scales the full range and rounds to nearest. For 10 bits the top is 1023, and 512 becomes
    // (130560 + 511) / 1023 = 128; a single bit becomes 0 or 255. The product fits 32 bits even
    // for 16-bit samples.
    const std::uint32_t top = (1U << bits) - 1;
    return static_cast<std::uint8_t>((value * 255U + top / 2) / top);
}

// The matrix of the item's own colour description, BT.601 in full range where it has none.
YCbCrMatrix colour_of(const heif::Item& item) {
    const std::optional<heif::Nclx> nclx = heif::nclx(item);
    return nclx ? ycbcr_matrix(nclx->matrix, nclx->full_range) : YCbCrMatrix{};
}

// The first component of that kind wins if the layout names it twice. The pointer goes into the
// caller's vector, which must not grow while it is in use; null means that there is no such
// component.
const Plane* plane_of(const Layout& layout, const std::vector<Plane>& planes, Kind kind) {
    for (std::size_t c = 0; c < layout.components.size(); ++c) {
        if (layout.components[c].kind == kind) return &planes[c];
    }
    return nullptr;
}

// Also takes the first of its kind, so it matches the plane that plane_of finds. The 8 for an
// absent kind merely lets pixels_of ask before it knows whether the component is there.
int bits_of(const Layout& layout, Kind kind) {
    for (const Component& c : layout.components) {
        if (c.kind == kind) return c.bits;
    }
    return 8;
}

// Chooses RGB when all three colours are there, then YCbCr when luma and both chroma are, then
// grey, or luma alone as grey. Components left over by that choice are not shown, except alpha,
// which joins any of them.
vips::VImage pixels_of(const Layout& layout, const std::vector<Plane>& planes, int width,
                       int height, const YCbCrMatrix& colour) {
    const auto has = [&](Kind kind) { return plane_of(layout, planes, kind) != nullptr; };
    const bool rgb = has(Kind::red) && has(Kind::green) && has(Kind::blue);
    const bool ycbcr = has(Kind::y) && has(Kind::cb) && has(Kind::cr);
    const Plane* grey = plane_of(layout, planes, has(Kind::grey) ? Kind::grey : Kind::y);
    if (!rgb && !ycbcr && grey == nullptr) unsupported("without colour or grey components");
    const Plane* alpha = plane_of(layout, planes, Kind::alpha);
    const int colours = rgb || ycbcr ? 3 : 1;
    const int bands = colours + (alpha != nullptr ? 1 : 0);
    const std::size_t samples = static_cast<std::size_t>(width) * height * bands;
    // The handle owns the buffer until release gives it up, so an exception in the loop does not
    // leak it.
    CHandle<std::uint8_t, g_free> pixels(static_cast<std::uint8_t*>(g_malloc(samples)));
    std::uint8_t* out = pixels.get();
    const int alpha_bits = bits_of(layout, Kind::alpha);
    const Kind grey_kind = has(Kind::grey) ? Kind::grey : Kind::y;

    const Plane* y_plane = plane_of(layout, planes, Kind::y);
    // The chroma planes may be smaller than the picture, and each pixel scales its position down
    // to them. With 8 columns and a chroma plane 4 wide, column 5 takes sample 5 * 4 / 8 = 2,
    // without blending neighbours.
    const Plane* cb_plane = plane_of(layout, planes, Kind::cb);
    const Plane* cr_plane = plane_of(layout, planes, Kind::cr);
    // The conversion takes one depth for all three values, so luma is brought to chroma's: with
    // 10-bit luma and 8-bit chroma, 1023 * 255 / 1023 gives 255.
    const double y_top = (1 << bits_of(layout, Kind::y)) - 1;
    const double c_top = (1 << bits_of(layout, Kind::cb)) - 1;

    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Valid for every plane but chroma, as only Cb and Cr are ever subsampled.
            const std::size_t at = static_cast<std::size_t>(y) * width + x;
            if (rgb) {
                for (const Kind k : {Kind::red, Kind::green, Kind::blue}) {
                    *out++ =
                        to_8_bits(plane_of(layout, planes, k)->samples[at], bits_of(layout, k));
                }
            } else if (ycbcr) {
                // The chroma sample the pixel falls in, as libheif takes it.
                const std::size_t chroma =
                    static_cast<std::size_t>(std::int64_t{y} * cb_plane->height / height) *
                        cb_plane->width +
                    static_cast<std::size_t>(std::int64_t{x} * cb_plane->width / width);
                // Luma at chroma's depth, should the two differ.
                const auto pixel =
                    rgb_of(y_plane->samples[at] * c_top / y_top, cb_plane->samples[chroma],
                           cr_plane->samples[chroma], bits_of(layout, Kind::cb), colour);
                out = std::copy(pixel.begin(), pixel.end(), out);
            } else {
                *out++ = to_8_bits(grey->samples[at], bits_of(layout, grey_kind));
            }
            // Alpha comes last in the output wherever it is stored, also for the 'abgr' profile
            // that stores it first.
            if (alpha != nullptr) *out++ = to_8_bits(alpha->samples[at], alpha_bits);
        }
    }
    // libvips takes the buffer over and frees it with g_free when the image goes, which is why it
    // was allocated with g_malloc.
    vips::VImage image = vips::VImage::new_from_memory_steal(pixels.release(), samples, width,
                                                             height, bands, VIPS_FORMAT_UCHAR);
    // The interpretation is set on a copy of the image, which shares the pixels.
    return image.copy(vips::VImage::option()->set(
        "interpretation", colours == 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
}

// The most bytes the layout stores a picture of this size in: every sample in whole bytes (or
// its alignment), every pixel its declared size, and every row and tile its padding.
std::uint64_t stored_bytes_at_most(const Layout& layout, int width, int height) {
    // In 128 bits: a hostile layout's row alignment times its components times its rows must
    // not wrap round to a small figure.
    __extension__ typedef unsigned __int128 Wide;
    // Three packed 10-bit samples count as 2 bytes each, 6 in all; a declared pixel size of 8
    // raises that to 8. Rounding every sample up covers packed layouts too, which need less.
    Wide pixel = 0;
    for (const Component& c : layout.components)
        pixel += c.align != 0 ? static_cast<Wide>(c.align) : (static_cast<Wide>(c.bits) + 7) / 8;
    pixel = std::max<Wide>(pixel, layout.pixel_size);
    const Wide tiles = Wide{layout.tile_columns} * layout.tile_rows;
    // Counts a row for each component in each tile, as component and row order pad them
    // separately. The 1 added to the height covers a remainder, because Reader has not yet checked
    // that the tiles divide the picture.
    const Wide rows = tiles * (static_cast<Wide>(height) / layout.tile_rows + 1) *
                      layout.components.size() * (Wide{layout.row_align} + 1);
    const Wide most = static_cast<Wide>(width) * static_cast<Wide>(height) * pixel + rows +
                      tiles * (Wide{layout.tile_align} + 1);
    // The margin of a quarter leaves room for the other sums that the caller adds to this figure
    // in 64 bits.
    if (most > UINT64_MAX / 4) unsupported("of this size and layout");
    return static_cast<std::uint64_t>(most);
}

}  // namespace

bool primary_is_uncompressed_heif(std::span<const std::uint8_t> file) {
    try {
        const std::optional<heif::Meta> meta = heif::read_meta(file);
        return meta && meta->item(meta->primary)->type == "unci";
    } catch (const std::runtime_error&) {
        return false;
    }
}

// A std::runtime_error while the boxes are read counts as no, so a damaged file gets the same
// answer as one of another type. Only the boxes are looked at: a yes does not promise that the
// layout can be decoded.
bool primary_is_generic_compressed_heif(std::span<const std::uint8_t> file) {
    try {
        const std::optional<heif::Meta> meta = heif::read_meta(file);
        const heif::Item* primary = meta ? meta->item(meta->primary) : nullptr;
        return primary != nullptr && primary->type == "unci" && heif::property(*primary, "cmpC");
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The order of the steps matters: the size is checked first, the layout is read next, the memory
// is reported from both, and only then are the planes allocated and the samples fetched or
// inflated.
DecodedPicture decode_uncompressed_heif(std::span<const std::uint8_t> file) {
    const std::optional<heif::Meta> meta = heif::read_meta(file);
    const heif::Item* primary = meta ? meta->item(meta->primary) : nullptr;
    if (primary == nullptr || primary->type != "unci") damaged("it holds no uncompressed picture");
    const std::optional<Box> cmpC = heif::property(*primary, "cmpC");
    const std::optional<Box> icef = heif::property(*primary, "icef");
    // Units only say how compressed data is divided, so without 'cmpC' there is no telling how to
    // read them.
    if (icef && !cmpC) damaged("compressed units without their compression");
    const auto size = heif::image_size(*primary);
    const std::optional<Box> uncC = heif::property(*primary, "uncC");
    if (!size || !uncC) damaged("the picture's size or layout is not given");
    const auto [width, height] = *size;
    // Checked on the size as the file gives it, before it is narrowed to int for everything below.
    const std::string implausible = decoder::implausible_size_message(width, height);
    if (!implausible.empty()) throw decoder::ImplausibleSize(implausible);
    const Layout layout = layout_of(*uncC, heif::property(*primary, "cmpd"));
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    // Compressed samples inflate to at most what the layout holds for this size, charged before
    // a byte is inflated, with the decompressor's own memory.
    const std::uint64_t inflated = cmpC ? stored_bytes_at_most(layout, w, h) : 0;
    // Every component as 16-bit samples, then the 8-bit pixels, besides the item's data.
    decoder::report_header(
        w, h,
        decoder::whole_frame_bytes(w, h, static_cast<int>(layout.components.size()), 2) +
            decoder::whole_frame_bytes(w, h, 4, 1) + file.size() + inflated +
            (cmpC ? heif::decompressor_bytes(*cmpC) : 0));
    // Allocates all planes at once, so it has to stay below the report. It also refuses tiles that
    // do not fit the picture before the item's data is fetched.
    Reader reader(layout, w, h);
    std::uint64_t budget = heif::copy_budget(file.size());
    const std::vector<std::uint8_t> data = heif::item_data(file, *meta, *primary, budget);
    if (cmpC) {
        // The inflated bytes are a temporary that lives until read_all returns. That is long
        // enough, as the samples are copied into the planes and no view of the data is kept.
        reader.read_all(heif::inflate_units(*cmpC, icef, data, inflated).span());
    } else {
        reader.read_all(data);
    }
    // The planes are joined in the orientation they are stored in; the item's own transformations
    // come last, on the finished pixels.
    const vips::VImage pixels = pixels_of(layout, reader.planes(), w, h, colour_of(*primary));
    return DecodedPicture{heif::transformed(pixels, *primary), "HEIF"};
}

}  // namespace lumaro
