/*
 * Turns the bytes of a HEIF file into a Meta and answers questions from it. read_meta finds the
 * 'meta' box and builds the item table first, because the readers of locations and properties look
 * items up by id and skip those they don't find. Types, box bodies and 'idat' are views into the
 * caller's bytes, so a Meta is good only while those bytes live. item_data then copies an item's
 * extents against a budget the caller keeps across calls, and the last functions interpret an
 * item's property list. Fields carries the bounds checks for the parsing.
 */
#include "decoder/heif_boxes.h"

#include <algorithm>
#include <stdexcept>

namespace lumaro::heif {

void damaged(const std::string& why) {
    throw std::runtime_error("heif: the file is damaged: " + why);
}

// A file of 1,000,000 bytes gets 2,000,000 + 1,048,576 = 3,048,576 bytes. The size is widened
// before it is doubled.
std::uint64_t copy_budget(std::size_t file_size) {
    return 2 * std::uint64_t{file_size} + (std::uint64_t{1} << 20);
}

// Compares before subtracting, since an unsigned budget would wrap to a huge one. Spending exactly
// what is left is allowed, and a refused charge leaves the budget as it was.
void charge(std::uint64_t& budget, std::uint64_t bytes) {
    if (bytes > budget)
        throw Refused("its items' data, copied as it asks, is larger than the file");
    budget -= bytes;
}

// Each byte pushes the earlier ones up by eight bits: 01 02 gives 0x0102, or 258. A size of 0
// gives 0 and does not move, which read_locations relies on for fields the file leaves out.
std::uint64_t Fields::read(std::size_t size) {
    need(size);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes_[at_ + i];
    at_ += size;
    return value;
}

std::string_view Fields::four_cc() {
    need(4);
    // A view of the four bytes in place, not a copy, and not null-terminated.
    const std::string_view code(reinterpret_cast<const char*>(bytes_.data() + at_), 4);
    at_ += 4;
    return code;
}

void Fields::skip(std::size_t size) {
    need(size);
    at_ += size;
}

void Fields::need(std::size_t size) const {
    // at_ never passes the end, so the subtraction cannot wrap; adding at_ and a huge size could.
    if (size > bytes_.size() - at_) damaged("a box ends early");
}

std::vector<Box> boxes_in(std::span<const std::uint8_t> bytes) {
    std::vector<Box> boxes;
    Fields fields(bytes);
    while (!fields.done()) {
        // Taken before the header is read, because a box's size counts from its own first byte,
        // header included.
        const std::span<const std::uint8_t> from = fields.rest();
        std::uint64_t size = fields.u32();
        const std::string_view type = fields.four_cc();
        std::size_t header = 8;
        // A size of 1 means that the real one follows the type in 64 bits; 0 means that the box
        // runs to the end of the enclosing bytes.
        if (size == 1) {
            size = fields.read(8);
            header = 16;
        } else if (size == 0) {
            size = from.size();
        }
        // A size below the header's would make the body's length wrap. Passing this check also
        // means that each round moves on by at least 8 bytes, so the loop ends.
        if (size < header || size > from.size()) damaged("a box's size is impossible");
        boxes.push_back({type, from.subspan(header, size - header)});
        // The cursor is already past the header, so only the body is left: a box of size 24 with a
        // header of 8 skips 16.
        fields.skip(size - header);
    }
    return boxes;
}

std::optional<Box> first_box(const std::vector<Box>& boxes, std::string_view type) {
    for (const Box& box : boxes) {
        if (box.type == type) return box;
    }
    return std::nullopt;
}

const Item* Meta::item(std::uint32_t id) const {
    const auto found = items.find(id);
    return found == items.end() ? nullptr : &found->second;
}

// Answers from the first matching reference only; a later one with the same source and type is not
// merged in.
std::vector<std::uint32_t> Meta::referenced(std::uint32_t from, std::string_view type) const {
    for (const Reference& r : references) {
        if (r.from == from && r.type == type) return r.to;
    }
    return {};
}

bool Meta::is_referred_to(std::uint32_t to, std::string_view type) const {
    return std::any_of(references.begin(), references.end(), [&](const Reference& r) {
        return r.type == type && std::find(r.to.begin(), r.to.end(), to) != r.to.end();
    });
}

namespace {

// Crops count towards the limit on transformations too, although transformed() applies only
// rotations and mirrorings.
bool is_transformation(const Box& box) {
    return box.type == "irot" || box.type == "imir" || box.type == "clap";
}

void read_items(const Box& iinf, Meta& meta) {
    Fields f(iinf.body);
    f.skip(f.version() == 0 ? 2 : 4);  // the count: the boxes say it
    for (const Box& infe : boxes_in(f.rest())) {
        if (infe.type != "infe") continue;
        Fields e(infe.body);
        const std::uint8_t version = e.version();
        if (version < 2) continue;  // items without a type: no picture
        // Checked before the insertion, so the table never grows past the limit. A repeated id
        // adds no entry but overwrites the type.
        if (meta.items.size() >= kMaxItems)
            throw Refused("it holds more items than any picture needs");
        const std::uint32_t id = version == 2 ? e.u16() : e.u32();
        e.u16();  // protection
        // The only place that creates items: an id met later in another box is ignored unless it
        // was listed here with a type.
        meta.items[id].type = e.four_cc();
    }
}

void read_locations(const Box& iloc, Meta& meta) {
    Fields f(iloc.body);
    const std::uint8_t version = f.version();
    if (version > 2) damaged("an unknown item location box");
    const std::uint8_t sizes = f.u8();
    const std::uint8_t more = f.u8();
    // Two widths share each byte: 0x48 means offsets of 4 bytes and lengths of 8. The index width
    // exists only from version 1 on, so version 0 ignores those bits.
    const std::size_t offset_size = sizes >> 4;
    const std::size_t length_size = sizes & 15;
    const std::size_t base_size = more >> 4;
    const std::size_t index_size = version >= 1 ? (more & 15) : 0;
    for (const std::size_t s : {offset_size, length_size, base_size, index_size}) {
        if (s != 0 && s != 4 && s != 8) damaged("an item location of an impossible width");
    }
    const std::uint32_t count = version < 2 ? f.u16() : f.u32();
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t id = version < 2 ? f.u16() : f.u32();
        const int construction = version >= 1 ? (f.u16() & 15) : 0;
        f.u16();  // data reference: only this file
        const std::uint64_t base = f.read(base_size);
        const std::uint16_t extents = f.u16();
        // Extents whose offset and length take no bytes cost the file nothing: counted, not
        // trusted.
        if (extents > kMaxExtentsPerItem)
            throw Refused("an item's data is split into more pieces than any picture needs");
        std::vector<Extent> found;
        for (std::uint16_t e = 0; e < extents; ++e) {
            // The index is not used, but must be read to reach the offset behind it.
            f.read(index_size);
            const std::uint64_t offset = f.read(offset_size);
            const std::uint64_t length = f.read(length_size);
            // Keeps base + offset from wrapping round to a small position that would look valid.
            if (offset > UINT64_MAX - base) damaged("an item's data lies beyond any file");
            found.push_back({base + offset, length});
        }
        // Looked up only after the whole entry is read, so that an unknown id still leaves the
        // cursor at the next entry. A second entry for an item replaces its first.
        const auto item = meta.items.find(id);
        if (item == meta.items.end()) continue;
        item->second.construction = construction;
        item->second.extents = std::move(found);
    }
}

void read_properties(const Box& iprp, Meta& meta) {
    const std::vector<Box> children = boxes_in(iprp.body);
    const std::optional<Box> ipco = first_box(children, "ipco");
    if (!ipco) return;
    const std::vector<Box> properties = boxes_in(ipco->body);
    for (const Box& ipma : children) {
        if (ipma.type != "ipma") continue;
        Fields f(ipma.body);
        const std::uint32_t header = f.version_and_flags();
        const bool wide_ids = (header >> 24) >= 1;
        const bool wide_indices = (header & 1) != 0;
        const std::uint32_t entries = f.u32();
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::uint32_t id = wide_ids ? f.u32() : f.u16();
            const std::uint8_t count = f.u8();
            const auto item = meta.items.find(id);
            for (std::uint8_t a = 0; a < count; ++a) {
                // The top bit says whether the property is essential, and is masked off: 0x83
                // gives index 3, which is properties[2], as indices start at 1.
                const std::uint32_t index = wide_indices ? (f.u16() & 0x7fff) : (f.u8() & 0x7f);
                // Index 0 names no property. The skip comes after the read, which keeps the
                // entries that follow aligned.
                if (index == 0 || item == meta.items.end()) continue;
                if (index > properties.size())
                    damaged("an item names a property that is not there");
                std::vector<Box>& listed = item->second.properties;
                // An item may be listed again and again: each transformation would be one more
                // pass over the picture (and one more operation of libvips's, nested in the last).
                if (listed.size() >= kMaxPropertiesPerItem)
                    throw Refused("an item has more properties than any picture needs");
                const Box& property = properties[index - 1];
                // Counts those already listed, so the eighth transformation is accepted and the
                // ninth refused.
                if (is_transformation(property) &&
                    std::count_if(listed.begin(), listed.end(), is_transformation) >=
                        static_cast<std::ptrdiff_t>(kMaxTransformsPerItem)) {
                    throw Refused(
                        "an item is rotated, mirrored or cropped more times than any picture is");
                }
                // Adds a view, so items sharing a property share its bytes. The listing order is
                // kept because transformed() depends on it.
                listed.push_back(property);
            }
        }
    }
}

void read_references(const Box& iref, Meta& meta) {
    Fields f(iref.body);
    const bool wide = f.version() != 0;
    for (const Box& box : boxes_in(f.rest())) {
        Fields r(box.body);
        // Braced initialisers run left to right, so the source id is read before the count. Ids
        // are not checked against the item table: Meta::item gives null for one that is not there.
        Reference reference{box.type, wide ? r.u32() : r.u16(), {}};
        const std::uint16_t count = r.u16();
        for (std::uint16_t i = 0; i < count; ++i) reference.to.push_back(wide ? r.u32() : r.u16());
        meta.references.push_back(std::move(reference));
    }
}

}  // namespace

std::optional<Meta> read_meta(std::span<const std::uint8_t> file) {
    // The top-level boxes are all walked before the search, so an impossible size after 'meta'
    // throws as well.
    const std::optional<Box> box = first_box(boxes_in(file), "meta");
    if (!box) return std::nullopt;
    Fields f(box->body);
    f.version_and_flags();
    const std::vector<Box> children = boxes_in(f.rest());
    const std::optional<Box> pitm = first_box(children, "pitm");
    const std::optional<Box> iinf = first_box(children, "iinf");
    if (!pitm || !iinf) return std::nullopt;
    Meta meta;
    Fields p(pitm->body);
    meta.primary = p.version() == 0 ? p.u16() : p.u32();
    read_items(*iinf, meta);
    if (meta.item(meta.primary) == nullptr) return std::nullopt;
    // These boxes may be absent. An item left without a location has no extents, which item_data
    // reports as damage.
    if (const std::optional<Box> iloc = first_box(children, "iloc")) read_locations(*iloc, meta);
    if (const std::optional<Box> iprp = first_box(children, "iprp")) read_properties(*iprp, meta);
    if (const std::optional<Box> iref = first_box(children, "iref")) read_references(*iref, meta);
    if (const std::optional<Box> idat = first_box(children, "idat")) meta.idat = idat->body;
    return meta;
}

std::vector<std::uint8_t> item_data(std::span<const std::uint8_t> file, const Meta& meta,
                                    const Item& item, std::uint64_t& budget) {
    if (item.construction > 1)
        throw std::runtime_error("heif: items built from other items are not supported");
    if (item.extents.empty()) damaged("an item has no data");
    const std::span<const std::uint8_t> source = item.construction == 0 ? file : meta.idat;
    std::vector<std::uint8_t> data;
    // Checks every extent before anything is copied, which is why the loop below can use offsets
    // and lengths unchecked.
    const std::optional<std::uint64_t> size = item_data_size(file, meta, item);
    if (!size) damaged("an item's data lies beyond the end of the file");
    // Charged before the memory is reserved. In a file of 1,000,000 bytes, an item naming the
    // whole file 32 times asks for 32,000,000 and is refused against a fresh budget of 3,048,576.
    charge(budget, *size);
    data.reserve(static_cast<std::size_t>(*size));
    for (const Extent& extent : item.extents) {
        const std::uint64_t length =
            extent.length == 0 ? source.size() - extent.offset : extent.length;
        data.insert(data.end(), source.begin() + static_cast<std::ptrdiff_t>(extent.offset),
                    source.begin() + static_cast<std::ptrdiff_t>(extent.offset + length));
    }
    return data;
}

std::optional<std::uint64_t> item_data_size(std::span<const std::uint8_t> file, const Meta& meta,
                                            const Item& item) {
    const std::span<const std::uint8_t> source = item.construction == 0 ? file : meta.idat;
    std::uint64_t size = 0;
    for (const Extent& extent : item.extents) {
        // Must come first, so that the subtractions below cannot wrap. An offset exactly at the
        // end passes, and with length 0 adds nothing; in a source of 100 bytes, offset 40 with
        // length 0 adds 60.
        if (extent.offset > source.size()) return std::nullopt;
        const std::uint64_t length =
            extent.length == 0 ? source.size() - extent.offset : extent.length;
        if (length > source.size() - extent.offset) return std::nullopt;
        size += length;  // at most 32 lengths each within the file: no overflow
    }
    return size;
}

std::optional<Box> property(const Item& item, std::string_view type) {
    for (const Box& box : item.properties) {
        if (box.type == type) return box;
    }
    return std::nullopt;
}

// Gives the numbers as the file states them; a zero width or height is not rejected here.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(const Item& item) {
    const std::optional<Box> ispe = property(item, "ispe");
    if (!ispe) return std::nullopt;
    Fields f(ispe->body);
    f.version_and_flags();
    const std::uint32_t width = f.u32();
    return std::pair{width, f.u32()};
}

std::optional<Nclx> nclx(const Item& item) {
    for (const Box& box : item.properties) {
        if (box.type != "colr") continue;
        Fields f(box.body);
        // An item may carry several 'colr' boxes; one of another kind, such as an ICC profile, is
        // passed over and the search goes on.
        if (f.four_cc() != "nclx") continue;
        f.u16();  // primaries
        f.u16();  // transfer
        Nclx found;
        found.matrix = f.u16();
        // The range flag is the top bit of its byte.
        found.full_range = (f.u8() & 0x80) != 0;
        return found;
    }
    return std::nullopt;
}

vips::VImage transformed(vips::VImage image, const Item& item) {
    // Each step works on the result of the one before, so the order matters: a quarter turn then a
    // mirroring differs from the reverse.
    for (const Box& box : item.properties) {
        if (box.type == "irot") {
            // Turns anticlockwise, in quarters.
            switch (Fields(box.body).u8() & 3) {
                // libvips names its angles clockwise, so one quarter anticlockwise is 270 degrees
                // and three are 90.
                case 1:
                    image = image.rot(VIPS_ANGLE_D270);
                    break;
                case 2:
                    image = image.rot(VIPS_ANGLE_D180);
                    break;
                case 3:
                    image = image.rot(VIPS_ANGLE_D90);
                    break;
                default:
                    break;
            }
        } else if (box.type == "imir") {
            // Axis 0 swaps top and bottom, 1 left and right, as libheif and libavif read it.
            image = image.flip((Fields(box.body).u8() & 1) != 0 ? VIPS_DIRECTION_HORIZONTAL
                                                                : VIPS_DIRECTION_VERTICAL);
        }
    }
    return image;
}

bool turns_a_quarter(const Item& item) {
    bool quarter = false;
    for (const Box& box : item.properties) {
        // Only odd turns swap the sides, and two of them cancel: turns of 1, 2 and 1 give true,
        // true, then false. Mirroring never swaps them, so 'imir' is not looked at.
        if (box.type == "irot") quarter = quarter != ((Fields(box.body).u8() & 1) != 0);
    }
    return quarter;
}

}  // namespace lumaro::heif
