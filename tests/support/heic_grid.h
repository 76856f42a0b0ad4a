#pragma once

// A HEIC picture as phones write it: a grid of HEVC tiles, each encoded on its own. libheif
// 1.15 writes no grids, so the file is put together here from tiles libheif encoded one by one
// (through libvips). Used by the tests and the benchmarks alike.

#include <vips/vips8>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/heif_box_writer.h"

namespace lumaro::test {

namespace heic_grid_detail {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t read_n(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

struct Box {
    std::string type;
    std::span<const std::uint8_t> whole;  // header included
    std::span<const std::uint8_t> body;
};

inline std::vector<Box> boxes(std::span<const std::uint8_t> data) {
    std::vector<Box> found;
    std::size_t at = 0;
    while (at + 8 <= data.size()) {
        const std::size_t size = read_n(data.data() + at, 4);
        if (size < 8 || at + size > data.size()) throw std::runtime_error("bad box");
        found.push_back({std::string(reinterpret_cast<const char*>(data.data() + at + 4), 4),
                         data.subspan(at, size), data.subspan(at + 8, size - 8)});
        at += size;
    }
    return found;
}

inline const Box& child(const std::vector<Box>& list, const char* type) {
    for (const Box& b : list) {
        if (b.type == type) return b;
    }
    throw std::runtime_error(std::string("no ") + type + " box");
}

// What a one-image HEIC from libheif holds that a grid needs: the item's HEVC data and its
// decoder configuration box.
struct EncodedTile {
    Bytes hvcc;  // the whole 'hvcC' box
    Bytes data;
};

inline EncodedTile split_tile(const Bytes& file) {
    const auto top = boxes(file);
    const auto meta = boxes(child(top, "meta").body.subspan(4));
    EncodedTile tile;
    const auto properties = boxes(child(boxes(child(meta, "iprp").body), "ipco").body);
    const auto& hvcc = child(properties, "hvcC").whole;
    tile.hvcc.assign(hvcc.begin(), hvcc.end());
    // The primary item, in one extent at a file offset (as libheif writes a single image).
    const auto pitm = child(meta, "pitm").body;
    const std::uint32_t primary = pitm[0] == 0 ? read_n(&pitm[4], 2) : read_n(&pitm[4], 4);
    const auto iloc = child(meta, "iloc").body;
    const int version = iloc[0];
    const int offset_size = iloc[4] >> 4, length_size = iloc[4] & 15, base_size = iloc[5] >> 4;
    const int index_size = version >= 1 ? (iloc[5] & 15) : 0;
    const int id_size = version < 2 ? 2 : 4;
    std::size_t at = 6;
    const std::uint32_t count = read_n(&iloc[at], id_size);
    at += static_cast<std::size_t>(id_size);
    std::uint32_t offset = 0, length = 0;
    for (std::uint32_t item = 0; item < count; ++item) {
        const std::uint32_t id = read_n(&iloc[at], id_size);
        at += static_cast<std::size_t>(id_size + (version >= 1 ? 2 : 0) + 2);
        const std::uint32_t base = read_n(&iloc[at], base_size);
        at += static_cast<std::size_t>(base_size);
        const std::uint32_t extents = read_n(&iloc[at], 2);
        at += 2;
        if (id == primary && extents != 1) throw std::runtime_error("a tile in several extents");
        for (std::uint32_t e = 0; e < extents; ++e) {
            at += static_cast<std::size_t>(index_size);
            if (id == primary) {
                offset = base + read_n(&iloc[at], offset_size);
                length = read_n(&iloc[at + static_cast<std::size_t>(offset_size)], length_size);
            }
            at += static_cast<std::size_t>(offset_size + length_size);
        }
    }
    if (length == 0) throw std::runtime_error("no tile data");
    tile.data.assign(file.begin() + offset, file.begin() + offset + length);
    return tile;
}

using heif_writer::box;
using heif_writer::full_box;
using heif_writer::put;

inline Bytes ispe(int w, int h) {
    Bytes body;
    put(body, static_cast<std::uint32_t>(w), 4);
    put(body, static_cast<std::uint32_t>(h), 4);
    return full_box("ispe", 0, 0, body);
}

// Item 1 is the grid, items 2… its tiles, row by row, hidden; all data in one 'mdat'.
// `grid_properties` are boxes the grid item lists after its size (a rotation, say).
inline Bytes grid_file(const std::vector<EncodedTile>& tiles, int columns, int rows, int width, int height, int tile,
                       const std::vector<Bytes>& grid_properties) {
    const int n = static_cast<int>(tiles.size());
    Bytes grid_data;
    put(grid_data, 0, 1);  // version
    put(grid_data, 0, 1);  // flags: 16-bit output size
    put(grid_data, static_cast<std::uint32_t>(rows - 1), 1);
    put(grid_data, static_cast<std::uint32_t>(columns - 1), 1);
    put(grid_data, static_cast<std::uint32_t>(width), 2);
    put(grid_data, static_cast<std::uint32_t>(height), 2);

    Bytes ftyp;
    put(ftyp, "heic");
    put(ftyp, 0, 4);
    put(ftyp, "mif1heic");
    ftyp = box("ftyp", ftyp);

    Bytes hdlr;
    put(hdlr, 0, 4);
    put(hdlr, "pict");
    put(hdlr, 0, 12);
    put(hdlr, 0, 1);
    Bytes pitm;
    put(pitm, 1, 2);
    Bytes iinf_body;
    put(iinf_body, static_cast<std::uint32_t>(n + 1), 2);
    for (int id = 1; id <= n + 1; ++id) {
        Bytes infe;
        put(infe, static_cast<std::uint32_t>(id), 2);
        put(infe, 0, 2);
        put(infe, id == 1 ? "grid" : "hvc1");
        put(infe, 0, 1);
        put(iinf_body, full_box("infe", 2, id == 1 ? 0 : 1, infe));
    }
    Bytes dimg;
    put(dimg, 1, 2);
    put(dimg, static_cast<std::uint32_t>(n), 2);
    for (int id = 2; id <= n + 1; ++id) put(dimg, static_cast<std::uint32_t>(id), 2);
    // Properties: 1 the grid's size, 2 a tile's size, 3… each tile's decoder configuration,
    // then the grid's own.
    Bytes ipco = ispe(width, height);
    put(ipco, ispe(tile, tile));
    for (const EncodedTile& t : tiles) put(ipco, t.hvcc);
    for (const Bytes& p : grid_properties) put(ipco, p);
    Bytes ipma;
    put(ipma, static_cast<std::uint32_t>(n + 1), 4);
    put(ipma, 1, 2);
    put(ipma, static_cast<std::uint32_t>(1 + grid_properties.size()), 1);
    put(ipma, 1, 1);
    for (std::size_t p = 0; p < grid_properties.size(); ++p) {
        put(ipma, 0x80 | static_cast<std::uint32_t>(n + 3 + static_cast<int>(p)), 1);
    }
    for (int i = 0; i < n; ++i) {
        put(ipma, static_cast<std::uint32_t>(i + 2), 2);
        put(ipma, 2, 1);
        put(ipma, 0x80 | static_cast<std::uint32_t>(i + 3), 1);
        put(ipma, 2, 1);
    }
    const Bytes iprp = box("iprp", [&] {
        Bytes b = box("ipco", ipco);
        put(b, full_box("ipma", 0, 0, ipma));
        return b;
    }());

    // 'iloc' has a fixed size whatever the offsets are, so the meta box is measured first.
    const auto make_meta = [&](std::uint32_t mdat_body_at) {
        Bytes iloc;
        put(iloc, 0x44, 1);  // 4-byte offsets and lengths
        put(iloc, 0x00, 1);  // no base offset
        put(iloc, static_cast<std::uint32_t>(n + 1), 2);
        std::uint32_t at = mdat_body_at;
        for (int id = 1; id <= n + 1; ++id) {
            const std::size_t length = id == 1 ? grid_data.size() : tiles[static_cast<std::size_t>(id - 2)].data.size();
            put(iloc, static_cast<std::uint32_t>(id), 2);
            put(iloc, 0, 2);
            put(iloc, 1, 2);
            put(iloc, at, 4);
            put(iloc, static_cast<std::uint32_t>(length), 4);
            at += static_cast<std::uint32_t>(length);
        }
        Bytes body = full_box("hdlr", 0, 0, hdlr);
        put(body, full_box("pitm", 0, 0, pitm));
        put(body, full_box("iinf", 0, 0, iinf_body));
        put(body, full_box("iref", 0, 0, box("dimg", dimg)));
        put(body, iprp);
        put(body, full_box("iloc", 0, 0, iloc));
        return full_box("meta", 0, 0, body);
    };
    const std::size_t head = ftyp.size() + make_meta(0).size() + 8;
    Bytes out = ftyp;
    put(out, make_meta(static_cast<std::uint32_t>(head)));
    Bytes mdat = grid_data;
    for (const EncodedTile& t : tiles) put(mdat, t.data);
    put(out, box("mdat", mdat));
    return out;
}

inline Bytes heic_bytes(const vips::VImage& image) {
    void* data = nullptr;
    std::size_t size = 0;
    if (vips_heifsave_buffer(image.get_image(), &data, &size, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC,
                             nullptr) != 0) {
        throw std::runtime_error(vips_error_buffer());
    }
    Bytes bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    g_free(data);
    return bytes;
}

}  // namespace heic_grid_detail

// `picture` as a grid of `tile` x `tile` HEVC tiles; the last row and column run past the
// picture with its edge pixels repeated, as cameras pad.
inline std::vector<std::uint8_t> heic_grid(const vips::VImage& picture, int tile,
                                           const std::vector<std::vector<std::uint8_t>>& grid_properties = {}) {
    using namespace heic_grid_detail;
    const int columns = (picture.width() + tile - 1) / tile;
    const int rows = (picture.height() + tile - 1) / tile;
    const vips::VImage padded =
        picture.embed(0, 0, columns * tile, rows * tile, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY))
            .copy_memory();
    std::vector<EncodedTile> tiles;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            tiles.push_back(split_tile(heic_bytes(padded.extract_area(c * tile, r * tile, tile, tile))));
        }
    }
    return grid_file(tiles, columns, rows, picture.width(), picture.height(), tile, grid_properties);
}

}  // namespace lumaro::test
