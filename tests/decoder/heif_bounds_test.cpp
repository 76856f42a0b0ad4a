// HEIF files shaped to make a reader allocate without bound, or to show a picture other than
// the one they declare. Each is made here, small, and must be refused with a message, in a
// child process whose address space is capped at a little more than the test's own: a reader
// that allocated for the shape instead would fail there, or crash, and the refusal would not
// come.

#include "decoder/heif_bounds.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <vips/vips8>

#include "decoder/heif_reader.h"
#include "made_pictures.h"
#include "support/heic_grid.h"
#include "support/heif_box_writer.h"

namespace lumaro {
namespace {

using test::Bytes;
using test::heif_writer::box;
using test::heif_writer::full_box;
using test::heif_writer::put;

std::span<const std::uint8_t> span_of(const Bytes& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// ---- A HEIF file from its parts ----

struct Item {
    std::uint32_t id;
    const char* type;
};

struct Parts {
    const char* brand = "heic";
    std::vector<Item> items;  // the first is the primary
    Bytes properties;         // the boxes of 'ipco'
    Bytes associations;  // the entries of 'ipma' (version 0, one-byte indices), its count first
    Bytes references;    // the boxes of 'iref' (version 0)
    Bytes data;          // 'mdat', after the meta box
    // 'iloc' (its full box), given where the data starts in the file.
    std::function<Bytes(std::uint32_t data_at)> locations;
};

Bytes heif_of(const Parts& parts) {
    Bytes ftyp = parts.brand;
    put(ftyp, 0, 4);
    ftyp += "mif1";
    ftyp += parts.brand;
    Bytes hdlr;
    put(hdlr, 0, 4);
    hdlr += "pict";
    put(hdlr, 0, 13);
    Bytes pitm, iinf;
    put(pitm, parts.items.front().id, 2);
    put(iinf, parts.items.size(), 2);
    for (const Item& item : parts.items) {
        Bytes infe;
        put(infe, item.id, 2);
        put(infe, 0, 2);
        infe += std::string(item.type) + '\0';
        iinf += full_box("infe", 2, 0, infe);
    }
    const auto meta = [&](std::uint32_t data_at) {
        Bytes body =
            full_box("hdlr", 0, 0, hdlr) + full_box("pitm", 0, 0, pitm) +
            full_box("iinf", 0, 0, iinf) + parts.locations(data_at) +
            box("iprp", box("ipco", parts.properties) + full_box("ipma", 0, 0, parts.associations));
        if (!parts.references.empty()) body += full_box("iref", 0, 0, parts.references);
        return full_box("meta", 0, 0, body);
    };
    const Bytes head = box("ftyp", ftyp);
    const auto data_at = static_cast<std::uint32_t>(head.size() + meta(0).size() + 8);
    return head + meta(data_at) + box("mdat", parts.data);
}

// 'iloc' for item 1 alone, its data in one extent of `size` bytes at `data_at`.
Bytes one_item_in_one_extent(std::uint32_t data_at, std::size_t size) {
    Bytes iloc;
    put(iloc, 0x44, 1);
    put(iloc, 0, 1);
    put(iloc, 1, 2);
    put(iloc, 1, 2);
    put(iloc, 0, 2);
    put(iloc, 1, 2);
    put(iloc, data_at, 4);
    put(iloc, size, 4);
    return full_box("iloc", 0, 0, iloc);
}

Bytes ispe(std::uint32_t w, std::uint32_t h) {
    Bytes body;
    put(body, w, 4);
    put(body, h, 4);
    return full_box("ispe", 0, 0, body);
}

// An 'hvcC' of 8-bit 4:2:0 whose parameter sets are `sets` NAL units of `each` bytes.
Bytes hvcC(int sets, std::size_t each) {
    Bytes body;
    put(body, 1, 1);
    put(body, 0x01, 1);  // profile: Main
    put(body, 0x60000000, 4);
    put(body, 0, 6);
    put(body, 90, 1);  // level
    put(body, 0xf000, 2);
    put(body, 0xfc, 1);
    put(body, 0xfd, 1);  // 4:2:0
    put(body, 0xf8, 1);  // 8 bits
    put(body, 0xf8, 1);
    put(body, 0, 2);
    put(body, 0x0f, 1);  // NAL unit lengths of 4 bytes
    put(body, 1, 1);     // one array
    put(body, 39, 1);    // of supplemental information: no parameter set anyone reads
    put(body, static_cast<std::uint32_t>(sets), 2);
    for (int s = 0; s < sets; ++s) {
        put(body, each, 2);
        put(body, 39 << 9, 2);
        body.append(each - 2, '\x55');
    }
    return box("hvcC", body);
}

// 20,000 items, each in 65,535 extents whose offsets and lengths take no bytes (0.58 MB).
Bytes zero_width_extents() {
    Parts parts;
    constexpr std::uint32_t kItems = 20000;
    for (std::uint32_t id = 1; id <= kItems; ++id) parts.items.push_back({id, "hvc1"});
    parts.properties = ispe(64, 64);
    put(parts.associations, 0, 4);
    parts.locations = [&](std::uint32_t) {
        Bytes iloc;
        put(iloc, 0, 2);  // offsets, lengths, base offsets and indices of no bytes
        put(iloc, kItems, 2);
        for (std::uint32_t id = 1; id <= kItems; ++id) {
            put(iloc, id, 2);
            put(iloc, 0, 2);      // construction: in the file
            put(iloc, 0, 2);      // data reference
            put(iloc, 65535, 2);  // extents
        }
        return full_box("iloc", 1, 0, iloc);
    };
    return heif_of(parts);
}

// A grid of `columns` x `rows` tiles that all name one 'hvcC' of 1 MB, which each tile's
// stream would copy.
Bytes grid_sharing_a_large_configuration(int columns, int rows) {
    Parts parts;
    const auto tiles = static_cast<std::uint32_t>(columns * rows);
    parts.items.push_back({1, "grid"});
    for (std::uint32_t id = 2; id <= tiles + 1; ++id) parts.items.push_back({id, "hvc1"});
    parts.properties =
        ispe(static_cast<std::uint32_t>(columns * 64), static_cast<std::uint32_t>(rows * 64)) +
        ispe(64, 64) + hvcC(16, 65535);
    put(parts.associations, tiles + 1, 4);
    put(parts.associations, 1, 2);
    put(parts.associations, 1, 1);
    put(parts.associations, 0x81, 1);
    for (std::uint32_t id = 2; id <= tiles + 1; ++id) {
        put(parts.associations, id, 2);
        put(parts.associations, 2, 1);
        put(parts.associations, 0x02, 1);
        put(parts.associations, 0x83, 1);
    }
    Bytes dimg;
    put(dimg, 1, 2);
    put(dimg, tiles, 2);
    for (std::uint32_t id = 2; id <= tiles + 1; ++id) put(dimg, id, 2);
    parts.references = box("dimg", dimg);
    put(parts.data, 0, 2);
    put(parts.data, static_cast<std::uint32_t>(rows - 1), 1);
    put(parts.data, static_cast<std::uint32_t>(columns - 1), 1);
    put(parts.data, static_cast<std::uint32_t>(columns * 64), 2);
    put(parts.data, static_cast<std::uint32_t>(rows * 64), 2);
    put(parts.data, 0x000000020000, 6);  // every tile: one NAL unit of two bytes (one shared)
    parts.locations = [&](std::uint32_t data_at) {
        Bytes iloc;
        put(iloc, 0x44, 1);
        put(iloc, 0, 1);
        put(iloc, tiles + 1, 2);
        for (std::uint32_t id = 1; id <= tiles + 1; ++id) {
            put(iloc, id, 2);
            put(iloc, 0, 2);
            put(iloc, 1, 2);
            put(iloc, id == 1 ? data_at : data_at + 8, 4);
            put(iloc, id == 1 ? 8 : 6, 4);
        }
        return full_box("iloc", 0, 0, iloc);
    };
    return heif_of(parts);
}

// An 8 x 8 picture stored uncompressed, its item rotated and mirrored `turns` times over.
Bytes chained_transformations(int turns) {
    Parts parts;
    parts.items.push_back({1, "unci"});
    Bytes cmpd, uncC;
    put(cmpd, 3, 4);
    for (int type : {4, 5, 6}) put(cmpd, static_cast<std::uint32_t>(type), 2);
    put(uncC, 0, 4);
    put(uncC, 3, 4);
    for (std::uint32_t c = 0; c < 3; ++c) {
        put(uncC, c, 2);
        put(uncC, 7, 1);
        put(uncC, 0, 2);
    }
    put(uncC, 0x00010000, 4);  // 4:4:4, by pixel
    put(uncC, 0, 20);
    Bytes irot, imir;
    put(irot, 1, 1);
    put(imir, 1, 1);
    parts.properties = ispe(8, 8) + box("cmpd", cmpd) + full_box("uncC", 0, 0, uncC) +
                       box("irot", irot) + box("imir", imir);
    // The item listed again and again, each time with 255 of its rotations and mirrorings.
    const int entries = 1 + (turns + 254) / 255;
    put(parts.associations, static_cast<std::uint32_t>(entries), 4);
    put(parts.associations, 1, 2);
    put(parts.associations, 3, 1);
    for (std::uint32_t p = 1; p <= 3; ++p) put(parts.associations, 0x80 | p, 1);
    for (int left = turns; left > 0; left -= 255) {
        const int count = std::min(left, 255);
        put(parts.associations, 1, 2);
        put(parts.associations, static_cast<std::uint32_t>(count), 1);
        for (int a = 0; a < count; ++a)
            put(parts.associations, 0x80 | static_cast<std::uint32_t>(4 + a % 2), 1);
    }
    parts.data.assign(8 * 8 * 3, '\x40');
    parts.locations = [&](std::uint32_t data_at) {
        return one_item_in_one_extent(data_at, parts.data.size());
    };
    return heif_of(parts);
}

// Every 'ispe' of the file made to declare w x h.
Bytes declaring(Bytes file, std::uint32_t w, std::uint32_t h) {
    for (std::size_t at = file.find("ispe"); at != Bytes::npos; at = file.find("ispe", at + 4)) {
        Bytes size;
        put(size, w, 4);
        put(size, h, 4);
        file.replace(at + 8, 8, size);
    }
    return file;
}

// A 256 x 256 HEVC picture whose item declares 64 x 64; a 2 x 2 grid of such tiles.
Bytes oversized_stream() {
    return declaring(test::heif_file(heif_compression_HEVC, {{test::blocks(256, 256)}}), 64, 64);
}

// The tile with its parameter sets moved from its 'hvcC' into its data, as a stream may carry
// them.
test::heic_grid_detail::EncodedTile in_band(test::heic_grid_detail::EncodedTile tile) {
    std::vector<std::uint8_t> sets;
    std::size_t at = 8 + 22;
    const int arrays = tile.hvcc[at++];
    for (int a = 0; a < arrays; ++a) {
        const std::size_t count = (std::size_t{tile.hvcc[at + 1]} << 8) | tile.hvcc[at + 2];
        at += 3;
        for (std::size_t n = 0; n < count; ++n) {
            const std::size_t size = (std::size_t{tile.hvcc[at]} << 8) | tile.hvcc[at + 1];
            put(sets, size, 4);
            sets.insert(sets.end(), tile.hvcc.begin() + static_cast<std::ptrdiff_t>(at + 2),
                        tile.hvcc.begin() + static_cast<std::ptrdiff_t>(at + 2 + size));
            at += 2 + size;
        }
    }
    std::vector<std::uint8_t> body(tile.hvcc.begin() + 8, tile.hvcc.begin() + 8 + 22);
    body.push_back(0);  // no arrays
    tile.hvcc = box("hvcC", body);
    sets.insert(sets.end(), tile.data.begin(), tile.data.end());
    tile.data = sets;
    return tile;
}

// A 2 x 2 grid of 256 x 256 tiles, each declaring `declared` pixels a side, their parameter
// sets in their 'hvcC' or in their data.
Bytes grid_of_streams(int declared, bool parameter_sets_in_band) {
    using namespace test::heic_grid_detail;
    EncodedTile tile = split_tile(heic_bytes(test::blocks(256, 256)));
    if (parameter_sets_in_band) tile = in_band(tile);
    std::vector<std::uint8_t> grid =
        grid_file({tile, tile, tile, tile}, 2, 2, 2 * declared, 2 * declared, declared, {});
    return {grid.begin(), grid.end()};
}
Bytes grid_of_oversized_streams() { return grid_of_streams(64, false); }

// ---- Decoding in a child whose memory is capped ----

// The address space the test process has now, from /proc.
std::uint64_t address_space() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// What decode_heif made of the file in a child allowed `headroom` more address space than
// this process has: the exception's words, "picture W x H", or how the child ended.
std::string decoded_in_a_capped_child(const Bytes& file, std::uint64_t headroom) {
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    const std::uint64_t cap = address_space() + headroom;
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        alarm(120);  // a reader that hangs fails the test, ended by the signal
        const rlimit limit{cap, cap};
        setrlimit(RLIMIT_AS, &limit);
        std::string said;
        try {
            const DecodedPicture picture = decode_heif(span_of(file));
            said = "picture " + std::to_string(picture.image.width()) + " x " +
                   std::to_string(picture.image.height());
        } catch (const std::exception& e) {
            said = e.what();
        }
        [[maybe_unused]] const ssize_t written = write(out[1], said.data(), said.size());
        _exit(0);
    }
    close(out[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return said;
}

TEST(HeifBounds, HostileShapesAreRefusedBeforeTheyAreAllocated) {
    constexpr std::uint64_t kHeadroom = std::uint64_t{768} << 20;
    const struct {
        const char* what;
        Bytes file;
        const char* says;
    } cases[] = {
        {"20,000 items of 65,535 zero-width extents", zero_width_extents(), "more pieces"},
        {"a 256 x 255 grid (more items than any picture has)",
         grid_sharing_a_large_configuration(256, 255), "more items"},
        {"a 100 x 100 grid whose tiles share a 1 MB hvcC",
         grid_sharing_a_large_configuration(100, 100), "larger than the file"},
        {"300,000 chained rotations and mirrorings", chained_transformations(300000),
         "rotated, mirrored"},
        {"a 64 x 64 item whose stream codes 256 x 256", oversized_stream(),
         "256 x 256 pixels where its item declares 64 x 64"},
        {"a 2 x 2 grid of such tiles", grid_of_oversized_streams(),
         "256 x 256 pixels where its item declares 64 x 64"},
        {"the same, the parameter sets in the tiles' data", grid_of_streams(64, true),
         "256 x 256 pixels where its item declares 64 x 64"},
    };
    for (const auto& c : cases) {
        EXPECT_LT(c.file.size(), std::size_t{4} << 20) << c.what;
        const std::string said = decoded_in_a_capped_child(c.file, kHeadroom);
        EXPECT_NE(said.find("the file is refused"), std::string::npos) << c.what << ": " << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
    }
}

TEST(HeifBounds, ParameterSetsInATilesDataAreRead) {
    const DecodedPicture picture = decode_heif(span_of(grid_of_streams(256, true)));
    EXPECT_EQ(picture.image.width(), 512);
    EXPECT_EQ(picture.image.height(), 512);
}

TEST(HeifBounds, AFewTransformationsAreStillApplied) {
    // Rotated and mirrored eight times over: a quarter turn, four times, and back.
    const DecodedPicture picture = decode_heif(span_of(chained_transformations(8)));
    EXPECT_EQ(picture.image.width(), 8);
}

// ---- The size a layered AV1 picture decodes at ----

class BitWriter {
  public:
    void bits(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (used_ % 8 == 0) out_.push_back(0);
            if (((value >> i) & 1U) != 0)
                out_.back() = static_cast<char>(out_.back() | (0x80 >> (used_ % 8)));
            ++used_;
        }
    }
    const Bytes& bytes() const { return out_; }

  private:
    Bytes out_;
    int used_ = 0;
};

// A sequence header OBU of `points` operating points whose largest frame is w x h.
Bytes sequence_header(int points, std::uint32_t w, std::uint32_t h) {
    BitWriter b;
    b.bits(0, 3);  // profile
    b.bits(1, 1);  // a still picture
    b.bits(0, 1);  // the full header
    b.bits(0, 1);  // no timing information
    b.bits(0, 1);  // no display delays
    b.bits(static_cast<std::uint64_t>(points - 1), 5);
    for (int p = 0; p < points; ++p) {
        b.bits(p == 0 ? 0x103 : 0x101, 12);  // both spatial layers, then the base alone
        b.bits(p == 0 ? 8 : 0, 5);           // a level above 7 has a tier bit
        if (p == 0) b.bits(0, 1);
    }
    b.bits(15, 4);  // 16 bits a side
    b.bits(15, 4);
    b.bits(w - 1, 16);
    b.bits(h - 1, 16);
    b.bits(0, 7);
    Bytes obu;
    put(obu, 0x0a, 1);  // a sequence header, with its size
    put(obu, b.bytes().size(), 1);
    return obu + b.bytes();
}

// An AVIF whose primary item declares 360 x 182 and whose stream is `sequence`.
Bytes layered_avif(const Bytes& sequence, bool turned, bool layer_properties) {
    Parts parts;
    parts.brand = "avif";
    parts.items.push_back({1, "av01"});
    Bytes av1C;
    put(av1C, 0x81000c00, 4);
    Bytes irot, a1lx;
    put(irot, 1, 1);
    put(a1lx, 0, 1);  // three layer sizes of 16 bits
    put(a1lx, 0x000100000000, 6);
    parts.properties =
        ispe(360, 182) + box("av1C", av1C + sequence) + box("irot", irot) + box("a1lx", a1lx);
    put(parts.associations, 1, 4);
    put(parts.associations, 1, 2);
    put(parts.associations, 2 + (turned ? 1 : 0) + (layer_properties ? 1 : 0), 1);
    put(parts.associations, 0x81, 1);
    put(parts.associations, 0x82, 1);
    if (turned) put(parts.associations, 0x83, 1);
    if (layer_properties) put(parts.associations, 4, 1);
    parts.data = sequence;
    parts.locations = [&](std::uint32_t data_at) {
        return one_item_in_one_extent(data_at, parts.data.size());
    };
    return heif_of(parts);
}

TEST(HeifBounds, ALayeredAv1PictureClaimsTheSizeItDecodesAt) {
    using Size = std::optional<decoder::CodedSize>;
    const struct {
        const char* what;
        Bytes file;
        Size claims;
    } cases[] = {
        {"two operating points, the upper one 1436 x 730",
         layered_avif(sequence_header(2, 1436, 730), false, false), decoder::CodedSize{1436, 730}},
        {"the same, turned a quarter", layered_avif(sequence_header(2, 1436, 730), true, false),
         decoder::CodedSize{730, 1436}},
        {"one operating point, with layer sizes listed",
         layered_avif(sequence_header(1, 1436, 730), false, true), decoder::CodedSize{1436, 730}},
        {"two operating points of the declared size",
         layered_avif(sequence_header(2, 360, 182), false, false), std::nullopt},
        {"one layer: the declared size stands",
         layered_avif(sequence_header(1, 1436, 730), false, false), std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<heif::LayeredSize> layered =
            heif::check_before_decoding(span_of(c.file));
        EXPECT_EQ(layered ? Size(layered->shown) : std::nullopt, c.claims) << c.what;
        if (!layered) continue;
        // libheif is given a copy that declares the decoded size: its handle reports what
        // will be decoded, and its bounds follow from that.
        const std::vector<std::uint8_t> redeclared =
            heif::declaring_decoded_size(span_of(c.file), *layered);
        EXPECT_FALSE(heif::check_before_decoding(redeclared)) << c.what;
        heif_context* context = heif_context_alloc();
        heif_image_handle* handle = nullptr;
        test::heif_check(heif_context_read_from_memory_without_copy(context, redeclared.data(),
                                                                    redeclared.size(), nullptr));
        test::heif_check(heif_context_get_primary_image_handle(context, &handle));
        EXPECT_EQ(heif_image_handle_get_width(handle), static_cast<int>(c.claims->width)) << c.what;
        EXPECT_EQ(heif_image_handle_get_height(handle), static_cast<int>(c.claims->height))
            << c.what;
        heif_image_handle_release(handle);
        heif_context_free(context);
    }
}

}  // namespace
}  // namespace lumaro
