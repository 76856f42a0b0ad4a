// Makes the two 12-megapixel HEIC photographs (4032 × 3024) that phones take, once, into a
// folder, and prints their paths: one image encoded whole by x265 with its default wavefront
// substreams (single.heic), and a grid of 512 × 512 tiles, 8 × 6 of them cropped to the picture,
// as phones write it (grid.heic). libheif 1.15 writes no grids, so the grid file is put together
// here from tiles that it encoded one by one. With --set, twenty such photographs, each of its
// own picture, single images and grids in turn, for the window benchmark. Usage:
//     heic_photos [FOLDER]            (default: bench-corpus/heic)
//     heic_photos --set FOLDER [single|grid]

#include <vips/vips8>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corpus.h"

using vips::VImage;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kWidth = 4032;
constexpr int kHeight = 3024;
constexpr int kTile = 512;

std::uint32_t read32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t read_n(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

struct Box {
    std::string type;
    std::span<const std::uint8_t> whole;  // header included
    std::span<const std::uint8_t> body;
};

std::vector<Box> boxes(std::span<const std::uint8_t> data) {
    std::vector<Box> found;
    std::size_t at = 0;
    while (at + 8 <= data.size()) {
        const std::size_t size = read32(data.data() + at);
        if (size < 8 || at + size > data.size()) throw std::runtime_error("bad box");
        found.push_back({std::string(reinterpret_cast<const char*>(data.data() + at + 4), 4),
                         data.subspan(at, size), data.subspan(at + 8, size - 8)});
        at += size;
    }
    return found;
}

const Box& child(const std::vector<Box>& list, const char* type) {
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

EncodedTile split_tile(const Bytes& file) {
    const auto top = boxes(file);
    const auto meta = boxes(child(top, "meta").body.subspan(4));
    EncodedTile tile;
    const auto properties = boxes(child(boxes(child(meta, "iprp").body), "ipco").body);
    const auto& hvcc = child(properties, "hvcC").whole;
    tile.hvcc.assign(hvcc.begin(), hvcc.end());
    // The primary item, in one extent at a file offset (as libheif writes a single image).
    const auto pitm = child(meta, "pitm").body;
    const std::uint32_t primary = pitm[0] == 0 ? read_n(&pitm[4], 2) : read32(&pitm[4]);
    const auto iloc = child(meta, "iloc").body;
    const int version = iloc[0];
    const int offset_size = iloc[4] >> 4, length_size = iloc[4] & 15, base_size = iloc[5] >> 4;
    const int index_size = version >= 1 ? (iloc[5] & 15) : 0;
    const int id_size = version < 2 ? 2 : 4;
    std::size_t at = 6;
    const std::uint32_t count = read_n(&iloc[at], id_size);
    at += id_size;
    std::uint32_t offset = 0, length = 0;
    for (std::uint32_t item = 0; item < count; ++item) {
        const std::uint32_t id = read_n(&iloc[at], id_size);
        at += id_size + (version >= 1 ? 2 : 0) + 2;
        const std::uint32_t base = read_n(&iloc[at], base_size);
        at += base_size;
        const std::uint32_t extents = read_n(&iloc[at], 2);
        at += 2;
        if (id == primary && extents != 1) throw std::runtime_error("a tile in several extents");
        for (std::uint32_t e = 0; e < extents; ++e) {
            at += index_size;
            if (id == primary) {
                offset = base + read_n(&iloc[at], offset_size);
                length = read_n(&iloc[at + offset_size], length_size);
            }
            at += offset_size + length_size;
        }
    }
    if (length == 0) throw std::runtime_error("no tile data");
    tile.data.assign(file.begin() + offset, file.begin() + offset + length);
    return tile;
}

void put(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put(Bytes& out, const char* text) { out.insert(out.end(), text, text + std::strlen(text)); }
void put(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes box(const char* type, const Bytes& body) {
    Bytes out;
    put(out, static_cast<std::uint32_t>(body.size() + 8), 4);
    put(out, type);
    put(out, body);
    return out;
}
Bytes full_box(const char* type, int version, std::uint32_t flags, const Bytes& body) {
    Bytes head;
    put(head, static_cast<std::uint32_t>((version << 24) | flags), 4);
    put(head, body);
    return box(type, head);
}

Bytes ispe(int w, int h) {
    Bytes body;
    put(body, static_cast<std::uint32_t>(w), 4);
    put(body, static_cast<std::uint32_t>(h), 4);
    return full_box("ispe", 0, 0, body);
}

// Item 1 is the grid, items 2… its tiles, row by row, hidden; all data in one 'mdat'.
void write_grid(const std::vector<EncodedTile>& tiles, int columns, int rows, const std::filesystem::path& file) {
    const int n = static_cast<int>(tiles.size());
    Bytes grid_data;
    put(grid_data, 0, 1);  // version
    put(grid_data, 0, 1);  // flags: 16-bit output size
    put(grid_data, static_cast<std::uint32_t>(rows - 1), 1);
    put(grid_data, static_cast<std::uint32_t>(columns - 1), 1);
    put(grid_data, kWidth, 2);
    put(grid_data, kHeight, 2);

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
    // Properties: 1 the grid's size, 2 a tile's size, 3… each tile's decoder configuration.
    Bytes ipco = ispe(kWidth, kHeight);
    put(ipco, ispe(kTile, kTile));
    for (const EncodedTile& t : tiles) put(ipco, t.hvcc);
    Bytes ipma;
    put(ipma, static_cast<std::uint32_t>(n + 1), 4);
    put(ipma, 1, 2);
    put(ipma, 1, 1);
    put(ipma, 1, 1);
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
            const std::size_t length = id == 1 ? grid_data.size() : tiles[id - 2].data.size();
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
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                static_cast<std::streamsize>(out.size()));
}

Bytes heic_bytes(const VImage& image) {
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

void write_single(const VImage& photo, const std::filesystem::path& file) {
    photo.heifsave(file.c_str(), VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
}

void write_tiled(const VImage& photo, const std::filesystem::path& file) {
    const int columns = (kWidth + kTile - 1) / kTile;
    const int rows = (kHeight + kTile - 1) / kTile;
    // The last row and column run past the picture: their edge pixels repeated, as cameras pad.
    const VImage padded = photo.embed(0, 0, columns * kTile, rows * kTile,
                                      VImage::option()->set("extend", VIPS_EXTEND_COPY)).copy_memory();
    std::vector<EncodedTile> tiles;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            tiles.push_back(split_tile(heic_bytes(padded.extract_area(c * kTile, r * kTile, kTile, kTile))));
        }
    }
    write_grid(tiles, columns, rows, file);
}

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 1;
    if (argc > 2 && std::strcmp(argv[1], "--set") == 0) {
        // Twenty photographs, single images and grids in turn (or only one of the two), for the
        // window benchmark's held Next. A step must change the screen, and a seed changes only
        // the grain: flipped the other way from one to the next.
        const std::filesystem::path set = argv[2];
        const std::string_view only = argc > 3 ? argv[3] : "";
        if (!only.empty() && only != "single" && only != "grid") {
            std::fprintf(stderr, "the layout is single or grid, not %s\n", argv[3]);
            return 2;
        }
        std::filesystem::create_directories(set);
        for (int i = 0; i < 20; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "photo%02d.heic", i);
            const auto file = set / name;
            if (std::filesystem::exists(file)) continue;
            std::fprintf(stderr, "making %s (once)...\n", file.c_str());
            const VImage photo = lumaro::bench::photo_like(kWidth, kHeight, i + 1)
                                     .flip(i % 2 ? VIPS_DIRECTION_HORIZONTAL : VIPS_DIRECTION_VERTICAL)
                                     .copy_memory();
            const bool single = only.empty() ? i % 2 == 0 : only == "single";
            (single ? write_single : write_tiled)(photo, file);
        }
        std::printf("%s\n", std::filesystem::absolute(set).c_str());
        return 0;
    }
    const std::filesystem::path folder = argc > 1 ? argv[1] : "bench-corpus/heic";
    std::filesystem::create_directories(folder);
    const auto single = folder / "single.heic";
    const auto grid = folder / "grid.heic";
    if (!std::filesystem::exists(single) || !std::filesystem::exists(grid)) {
        std::fprintf(stderr, "making %s (once)...\n", folder.c_str());
        const VImage photo = lumaro::bench::photo_like(kWidth, kHeight, 7).copy_memory();
        write_single(photo, single);
        write_tiled(photo, grid);
    }
    std::printf("%s\n%s\n", std::filesystem::absolute(single).c_str(), std::filesystem::absolute(grid).c_str());
    return 0;
}
