/*
 * Turns the bytes of a PCX file into packed RGB or RGBA rows. The layout step validates the header
 * and gives the caller the dimensions for allocating the output; the decoding step then reads the
 * same header fields again without checking them, so it must run only after the layout step has
 * accepted the same bytes. Each line is unpacked into a scratch buffer holding its planes one
 * after another, then converted to pixels by copying channels or by a palette lookup.
 */
#include "decoder/pcx_reader.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace lumaro {

namespace {

constexpr std::size_t kHeaderSize = 128;
// Far beyond any real PCX (the format's coordinates are 16-bit anyway), yet it keeps a
// hostile header from asking for gigabytes.
constexpr std::uint64_t kMaxPixels = 1ULL << 28;

// Low byte first: 0x80 0x02 gives 640. The caller must make sure that at + 1 lies inside the span.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

bool looks_like_pcx(std::span<const std::uint8_t> head) {
    if (head.size() < kHeaderSize) return false;
    const int version = head[1], encoding = head[2], bits = head[3], planes = head[65];
    return head[0] == 0x0A && (version <= 5 && version != 1) && encoding <= 1 &&
           (bits == 1 || bits == 2 || bits == 4 || bits == 8) && planes >= 1 && planes <= 4;
}

PcxLayout read_pcx_layout(std::span<const std::uint8_t> file) {
    if (!looks_like_pcx(file)) throw std::runtime_error("not a PCX file");
    const int bits = file[3];
    const int planes = file[65];
    const int xmin = u16(file, 4), ymin = u16(file, 6), xmax = u16(file, 8), ymax = u16(file, 10);
    const std::size_t bytes_per_line = u16(file, 66);
    if (xmax < xmin || ymax < ymin) throw std::runtime_error("PCX: bad picture bounds");

    PcxLayout layout;
    // Both bounds are inclusive, so xmin 0 and xmax 639 give a width of 640.
    layout.width = xmax - xmin + 1;
    layout.height = ymax - ymin + 1;
    if (static_cast<std::uint64_t>(layout.width) * static_cast<std::uint64_t>(layout.height) >
        kMaxPixels) {
        throw std::runtime_error("PCX: picture too large");
    }
    // Checked per plane, and it keeps the pixel loop inside its plane: 10 pixels of 1 bit need 2
    // bytes, since 1 byte holds only 8 bits.
    if (bytes_per_line * 8 < static_cast<std::size_t>(layout.width) * static_cast<std::size_t>(bits)) {
        throw std::runtime_error("PCX: lines shorter than the picture is wide");
    }
    const bool direct_colour = bits == 8 && planes >= 3;  // one plane per channel
    // Limits a palette index to 8 bits, so that it cannot pass the 256 entries read_pcx has.
    if (!direct_colour && bits * planes > 8) throw std::runtime_error("PCX: unsupported layout");
    layout.bands = direct_colour && planes == 4 ? 4 : 3;
    return layout;
}

void read_pcx(std::span<const std::uint8_t> file, const PcxLayout& layout, std::span<std::uint8_t> out) {
    if (out.size() != layout.size()) throw std::logic_error("PCX: output of the wrong size");
    const int bits = file[3];
    const int planes = file[65];
    const bool rle = file[2] == 1;
    const std::size_t bytes_per_line = u16(file, 66);
    const bool direct_colour = bits == 8 && planes >= 3;

    // Palette: 256 colours after a 0x0C marker at the end, else the header's 16.
    std::uint8_t palette[256 * 3] = {};
    const bool vga = bits == 8 && planes == 1;
    if (vga) {
        if (file.size() >= kHeaderSize + 769 && file[file.size() - 769] == 0x0C) {
            std::copy_n(file.end() - 768, 768, palette);
        } else {
            for (int i = 0; i < 256; ++i) palette[i * 3] = palette[i * 3 + 1] = palette[i * 3 + 2] = std::uint8_t(i);
        }
    } else if (bits == 1 && planes == 1) {
        palette[3] = palette[4] = palette[5] = 255;  // black and white
    } else {
        // Bytes 16 to 63 of the header; entries from 16 up stay black.
        std::copy_n(file.begin() + 16, 48, palette);
    }

    const std::size_t line_size = bytes_per_line * static_cast<std::size_t>(planes);
    std::vector<std::uint8_t> line(line_size);
    std::size_t at = kHeaderSize;
    const std::size_t end = vga ? file.size() - (file.size() >= kHeaderSize + 769 ? 769 : 0) : file.size();

    const std::size_t row_size = static_cast<std::size_t>(layout.width) * static_cast<std::size_t>(layout.bands);
    for (int y = 0; y < layout.height; ++y) {
        // Runs may cross from one plane into the next within a line.
        for (std::size_t i = 0; i < line_size;) {
            if (at >= end) throw std::runtime_error("PCX: data ends before the picture does");
            std::uint8_t value = file[at++];
            std::size_t count = 1;
            // The two top bits mark a run and the low six its length: 0xC5 0x20 gives five bytes
            // of 0x20. A zero length writes nothing but still advances the input, so the loop
            // ends.
            if (rle && (value & 0xC0) == 0xC0) {
                count = value & 0x3F;
                if (at >= end) throw std::runtime_error("PCX: data ends before the picture does");
                value = file[at++];
            }
            // What a run holds beyond the line's end is dropped, not carried into the next line.
            for (; count > 0 && i < line_size; --count) line[i++] = value;
        }
        std::uint8_t* row = out.data() + static_cast<std::size_t>(y) * row_size;
        for (int x = 0; x < layout.width; ++x) {
            std::uint8_t* px = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(layout.bands);
            if (direct_colour) {
                for (int c = 0; c < layout.bands; ++c) px[c] = line[static_cast<std::size_t>(c) * bytes_per_line + static_cast<std::size_t>(x)];
                continue;
            }
            int index = 0;
            for (int p = 0; p < planes; ++p) {
                const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(bits);
                const std::uint8_t byte = line[static_cast<std::size_t>(p) * bytes_per_line + bit / 8];
                // The leftmost pixel sits in the highest bits: at 1 bit, x = 10 reads byte 1 with
                // a shift of 5.
                const int shift = 8 - bits - static_cast<int>(bit % 8);
                // Plane 0 supplies the lowest bits: four 1-bit planes holding 1, 0, 1, 0 give
                // index 5.
                index |= ((byte >> shift) & ((1 << bits) - 1)) << (p * bits);
            }
            std::copy_n(palette + index * 3, 3, px);
        }
    }
}

}  // namespace lumaro
