/*
 * Compares the picture sizes a HEIF file declares with the ones its coded streams carry, before a
 * decoder is given the file. check_before_decoding reads the item tables, charges what decoding
 * would copy against a budget, and checks the HEVC streams of the primary item and its tiles. A
 * mismatch leaves as Refused, while a file whose tables cannot be parsed gives nothing. For a
 * layered AV1 primary whose stream codes another size it returns a LayeredSize, which
 * declaring_decoded_size needs, with the same file, to make a copy that declares the coded size.
 */
#include "decoder/heif_bounds.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "decoder/heif_boxes.h"

namespace lumaro::heif {

namespace {

std::string size_text(std::uint32_t w, std::uint32_t h) {
    return std::to_string(w) + " x " + std::to_string(h);
}

// The first bytes of the item's data, where its stream's headers are, without a copy.
std::span<const std::uint8_t> leading_data(std::span<const std::uint8_t> file, const Meta& meta,
                                           const Item& item) {
    // Construction 0 counts extent offsets from the start of the file, 1 from the 'idat' payload;
    // other methods give an empty span.
    const std::span<const std::uint8_t> source = item.construction == 0 ? file : meta.idat;
    if (item.construction > 1 || item.extents.empty()) return {};
    const Extent& first = item.extents.front();
    if (first.offset > source.size()) return {};
    // A length of zero means everything from the offset to the end of the source.
    const std::uint64_t length = first.length == 0 ? source.size() - first.offset : first.length;
    // Compared with what remains after the offset, because offset plus length could wrap around in
    // 64 bits.
    if (length > source.size() - first.offset) return {};
    return source.subspan(static_cast<std::size_t>(first.offset), static_cast<std::size_t>(length));
}

void check_coded_size(std::span<const std::uint8_t> nal,
                      std::pair<std::uint32_t, std::uint32_t> declared) {
    // A unit that yields no size passes, so callers can hand over every NAL unit without looking
    // at its type.
    const std::optional<decoder::CodedSize> coded = decoder::hevc_sps_size(nal);
    if (coded && (coded->width != declared.first || coded->height != declared.second)) {
        throw Refused("its HEVC stream codes a picture of " +
                      size_text(coded->width, coded->height) + " pixels where its item declares " +
                      size_text(declared.first, declared.second));
    }
}

// Every sequence parameter set of the item's stream, in its 'hvcC' or its data (as far as its
// first extent goes; only the NAL units' headers are read), codes the size the item declares.
void check_hevc_size(std::span<const std::uint8_t> file, const Meta& meta, const Item& item) {
    const auto declared = image_size(item);
    const std::optional<Box> hvcC = property(item, "hvcC");
    if (!declared || !hvcC) return;
    Fields f(hvcC->body);
    f.skip(21);
    // The low two bits hold the length field's size less one: 3 means each unit in the item's data
    // follows a 4-byte length.
    const std::size_t length_size = (f.u8() & 3U) + 1;
    const std::uint8_t arrays = f.u8();
    for (std::uint8_t a = 0; a < arrays; ++a) {
        f.u8();
        const std::uint16_t count = f.u16();
        for (std::uint16_t n = 0; n < count; ++n) {
            const std::uint16_t size = f.u16();
            // Clamped to the bytes left, since a subspan longer than its source is undefined
            // behaviour.
            check_coded_size(f.rest().subspan(0, std::min<std::size_t>(size, f.rest().size())),
                             *declared);
            f.skip(size);
        }
    }
    Fields units(leading_data(file, meta, item));
    while (units.rest().size() > length_size) {
        const std::uint64_t size = units.read(length_size);
        if (size > units.rest().size()) return;  // the rest lies in another extent, or is damage
        check_coded_size(units.rest().subspan(0, static_cast<std::size_t>(size)), *declared);
        units.skip(static_cast<std::size_t>(size));
    }
}

std::optional<LayeredSize> layered_av1_size(std::span<const std::uint8_t> file, const Meta& meta,
                                            const Item& item) {
    if (item.type != "av01") return std::nullopt;
    const auto declared = image_size(item);
    std::optional<decoder::Av1Sequence> sequence;
    // The OBUs follow four fixed bytes in 'av1C'; without a sequence header there, the item's own
    // data is searched.
    if (const std::optional<Box> av1C = property(item, "av1C"); av1C && av1C->body.size() > 4) {
        sequence = decoder::av1_sequence(av1C->body.subspan(4));
    }
    if (!sequence) sequence = decoder::av1_sequence(leading_data(file, meta, item));
    const bool layered = property(item, "a1lx") || property(item, "lsel") ||
                         property(item, "a1op") || (sequence && sequence->layered);
    const std::optional<Box> ispe = property(item, "ispe");
    // Twelve bytes cover version and flags, width and height, so the later overwrite of eight
    // bytes from `declared_at` stays inside the box.
    if (!sequence || !layered || !declared || !ispe || ispe->body.size() < 12) return std::nullopt;
    if (sequence->largest == decoder::CodedSize{declared->first, declared->second})
        return std::nullopt;
    // The width's position in the file, past the four bytes of version and flags; the subtraction
    // holds only while the box body is a view into `file`.
    LayeredSize found{sequence->largest, sequence->largest,
                      static_cast<std::size_t>(ispe->body.data() - file.data()) + 4};
    // Only the shown size turns: 4000 x 3000 coded is shown as 3000 x 4000, and the coded one
    // stays as the stream has it.
    if (turns_a_quarter(item)) std::swap(found.shown.width, found.shown.height);
    return found;
}

}  // namespace

std::optional<LayeredSize> check_before_decoding(std::span<const std::uint8_t> file) {
    std::optional<Meta> meta;
    try {
        meta = read_meta(file);
    } catch (const Refused&) {
        // This handler has to come before the general one, which would turn a refusal into
        // "nothing found".
        throw;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    if (!meta) return std::nullopt;
    const Item& primary = *meta->item(meta->primary);
    std::vector<std::uint32_t> pictures = {meta->primary};
    // Tiles are the items the primary refers to through 'dimg'; a primary that is no grid is
    // checked alone.
    for (const std::uint32_t tile : meta->referenced(meta->primary, "dimg"))
        pictures.push_back(tile);
    // What a decoder copies for the picture, added up before anyone copies it: each tile's data
    // and its decoder configuration, which tiles may share in the file but each get a copy of.
    std::uint64_t budget = copy_budget(file.size());
    for (const std::uint32_t id : pictures) {
        const Item* item = meta->item(id);
        if (item == nullptr) continue;
        if (const std::optional<std::uint64_t> size = item_data_size(file, *meta, *item))
            charge(budget, *size);
        for (const char* configuration : {"hvcC", "av1C"}) {
            if (const std::optional<Box> box = property(*item, configuration))
                charge(budget, box->body.size());
        }
        try {
            if (item->type == "hvc1") check_hevc_size(file, *meta, *item);
        } catch (const Refused&) {
            throw;
        } catch (const std::runtime_error&) {
            // A damaged configuration is its decoder's to describe.
        }
    }
    return layered_av1_size(file, *meta, primary);
}

}  // namespace lumaro::heif

namespace lumaro::heif {

// Overwrites width and height in place, most significant byte first, so the copy keeps its length
// and every offset in it stays valid. A width of 4000 (0x0FA0) becomes the bytes 0, 0, 0x0F, 0xA0.
std::vector<std::uint8_t> declaring_decoded_size(std::span<const std::uint8_t> file,
                                                 const LayeredSize& layered) {
    std::vector<std::uint8_t> copy(file.begin(), file.end());
    for (int i = 0; i < 4; ++i) {
        copy[layered.declared_at + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(layered.coded.width >> (24 - 8 * i));
        copy[layered.declared_at + 4 + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(layered.coded.height >> (24 - 8 * i));
    }
    return copy;
}

}  // namespace lumaro::heif
