#pragma once

// The boxes of a HEIF file that our own HEIF readers need: its items, where their data lies,
// their properties and the references between them. Everything is read from the file's bytes
// with every size checked; a box that does not fit is damage.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <vips/vips8>

namespace lumaro::heif {

// Throws std::runtime_error("heif: the file is damaged: " + why).
[[noreturn]] void damaged(const std::string& why);

// A file whose structure asks for more than any picture needs (items, extents, transformations,
// copies of its data): refused outright, and never handed to another reader, libheif included,
// which would spend the memory or the time it asks for.
class Refused : public std::runtime_error {
  public:
    explicit Refused(const std::string& why)
        : std::runtime_error("heif: the file is refused: " + why) {}
};

// What a file may hold before it is refused: libheif's own bounds, and a few transformations
// where a picture has at most a crop, a rotation and a mirroring.
inline constexpr std::size_t kMaxItems = 20000;
inline constexpr std::size_t kMaxExtentsPerItem = 32;
inline constexpr std::size_t kMaxPropertiesPerItem = 255;
inline constexpr std::size_t kMaxTransformsPerItem = 8;

// What the copies of a file's item data may add up to: the file's size over again, and a little
// more for the decoder configuration each tile of a grid repeats.
std::uint64_t copy_budget(std::size_t file_size);

// Big-endian fields read in order from a span; reading past its end is damage.
class Fields {
  public:
    explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t read(std::size_t size);  // 0 to 8 bytes
    std::uint8_t u8() { return static_cast<std::uint8_t>(read(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(read(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(read(4)); }
    std::string_view four_cc();
    void skip(std::size_t size);
    // A full box's version and flags.
    std::uint32_t version_and_flags() { return u32(); }
    std::uint8_t version() { return static_cast<std::uint8_t>(u32() >> 24); }
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(at_); }
    bool done() const { return at_ == bytes_.size(); }

  private:
    void need(std::size_t size) const;
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

struct Box {
    std::string_view type;
    std::span<const std::uint8_t> body;
};

// The boxes one after another in `bytes`.
std::vector<Box> boxes_in(std::span<const std::uint8_t> bytes);
std::optional<Box> first_box(const std::vector<Box>& boxes, std::string_view type);

struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // 0: to the end
};

struct Item {
    std::string_view type;
    int construction = 0;  // 0: offsets in the file, 1: in the 'idat' box
    std::vector<Extent> extents;
    std::vector<Box> properties;  // in the order the item lists them
};

struct Reference {
    std::string_view type;
    std::uint32_t from = 0;
    std::vector<std::uint32_t> to;
};

struct Meta {
    std::uint32_t primary = 0;
    std::map<std::uint32_t, Item> items;
    std::vector<Reference> references;
    std::span<const std::uint8_t> idat;

    const Item* item(std::uint32_t id) const;
    // The items `from` refers to by `type`, in order.
    std::vector<std::uint32_t> referenced(std::uint32_t from, std::string_view type) const;
    // Whether any item refers to `to` by `type`.
    bool is_referred_to(std::uint32_t to, std::string_view type) const;
};

// The file's 'meta' box read; nothing when it has none, or no primary item.
std::optional<Meta> read_meta(std::span<const std::uint8_t> file);

// An item's data, its extents joined. `budget` is what may still be copied, lowered by what
// this copies: extents that name the same bytes again and again must not fill memory (Refused).
std::vector<std::uint8_t> item_data(std::span<const std::uint8_t> file, const Meta& meta,
                                    const Item& item, std::uint64_t& budget);

// The first property of the type, if the item has one.
std::optional<Box> property(const Item& item, std::string_view type);

// Charges `bytes` against `budget` before they are copied; Refused when it is spent.
void charge(std::uint64_t& budget, std::uint64_t bytes);

// The bytes an item's data spans, its extents added up, without copying them; nothing when an
// extent lies outside its source.
std::optional<std::uint64_t> item_data_size(std::span<const std::uint8_t> file, const Meta& meta,
                                            const Item& item);

// The item's size ('ispe'), if it states one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(const Item& item);

// The item's own colour description in numbers ('colr' of type 'nclx'), if it has one.
struct Nclx {
    int matrix = 2;  // H.273 matrix_coefficients; 2: unspecified
    bool full_range = true;
};
std::optional<Nclx> nclx(const Item& item);

// The rotation and mirroring the item lists, applied in its order.
vips::VImage transformed(vips::VImage image, const Item& item);
// Whether they turn the picture a quarter (its width and height swap).
bool turns_a_quarter(const Item& item);

}  // namespace lumaro::heif
