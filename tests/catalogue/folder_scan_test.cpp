/*
 * Checks which entries of a directory scan_picture_files lists and in what order, how
 * filter_by_mask narrows such a list, and how lower_case folds a name. The scans run on real
 * temporary folders filled by the test itself; the mask and lower-case tests touch no disk.
 * Results are compared as ordered lists of bare file names, so a swapped pair fails just as a
 * missing entry does. The lower-casing tested last is also what the expected orders rest on: names
 * compare by their folded form, then by code point.
 */
#include "catalogue/folder_scan.h"

#include <gtest/gtest.h>

#include "catalogue/sort_key.h"
#include "support/temp_folder.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using test::TempFolder;

// Lower case and with the dot: "PHOTO.JPG" is found through ".jpg" because the name is folded
// before its end is compared.
const Strings kExts{".avif", ".bmp",  ".heic", ".ico", ".jfif", ".jp2", ".jpeg", ".jpg",
                    ".pcx",  ".png",  ".ppm",  ".tga", ".tif",  ".tiff", ".webp"};

// Compares the raw bytes through native(), so a name that is not valid UTF-8 is checked without
// any conversion.
Strings base_names(const std::vector<fs::path>& paths) {
    Strings names;
    for (const auto& p : paths) names.push_back(p.filename().native());
    return names;
}

struct ScanCase {
    // Also becomes the test's name, so it must stay unique after the generator below has replaced
    // its punctuation.
    const char* what;
    Strings entries;
    Strings listed;  // in the expected order
};

class ScanOrder : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanOrder, ListsAndSorts) {
    TempFolder folder;
    for (const auto& name : GetParam().entries) folder.touch(name);
    EXPECT_EQ(base_names(scan_picture_files(folder.path(), kExts)), GetParam().listed);
}

// Digits compare as characters: "img10.png" comes before "img2.png" because '1' is less than '2'
// at the first difference. Likewise "a.jpg" precedes "A.png", as both begin with "a." once folded
// and 'j' is less than 'p'.
INSTANTIATE_TEST_SUITE_P(
    Names, ScanOrder,
    testing::Values(
        ScanCase{"case folded, shown as named", {"b.png", "A.png", "a.jpg"}, {"a.jpg", "A.png", "b.png"}},
        ScanCase{"upper-case extension", {"PHOTO.JPG"}, {"PHOTO.JPG"}},
        ScanCase{"suffix only", {"notes.png.txt", "photo.png.bak", "x.png"}, {"x.png"}},
        ScanCase{"a name that is only the extension", {".png"}, {".png"}},
        ScanCase{"no numeric order", {"img2.png", "img10.png"}, {"img10.png", "img2.png"}},
        ScanCase{"code points, not letters", {"Äpfel.png", "Zebra.png"}, {"Zebra.png", "Äpfel.png"}},
        // U+E000 < U+1F600 by code point; in UTF-16 the emoji's surrogate (D83D) sorts first.
        ScanCase{"beyond the BMP", {"\U0001F600.png", "\uE000.png"}, {"\uE000.png", "\U0001F600.png"}},
        // "İ" lower-cases to "i" + U+0307, which sorts after "ia".
        ScanCase{"full lower-case mapping", {"İb.png", "ia.png"}, {"ia.png", "İb.png"}},
        ScanCase{"not UTF-8", {"caf\xe9.png", "cafe.png"}, {"cafe.png", "caf\xe9.png"}}),
    [](const auto& info) {
        std::string name = info.param.what;
        // GoogleTest accepts only letters, digits and underscores in these names. The cast matters
        // because isalnum is undefined for negative values, which a plain char can hold.
        for (char& c : name) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(FolderScan, AnyKindOfEntryButNoRecursion) {
    TempFolder folder;
    // A directory whose name ends in a listed extension counts as an entry, while the file inside
    // "sub" must stay out.
    fs::create_directory(folder.path() / "Holiday.png");
    fs::create_directory(folder.path() / "sub");
    folder.touch("sub/inner.png");
    folder.touch("top.png");
    EXPECT_EQ(base_names(scan_picture_files(folder.path(), kExts)),
              (Strings{"Holiday.png", "top.png"}));
}

// All four names fold to "a.png", so only a stable sort leaves them as listed. The file system
// decides that order, hence it is read here and not written down.
TEST(FolderScan, EqualKeysKeepTheListingOrder) {
    TempFolder folder;
    for (const char* name : {"a.png", "A.png", "A.PNG", "a.PNG"}) folder.touch(name);
    Strings listing;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        listing.push_back(entry.path().filename().native());
    }
    EXPECT_EQ(base_names(scan_picture_files(folder.path(), kExts)), listing);
}

TEST(FolderScan, AFolderThatCannotBeListedThrows) {
    TempFolder folder;
    // An exception, not an empty list, lets a caller tell an unreadable folder from one without
    // pictures.
    EXPECT_THROW(scan_picture_files(folder.path() / "gone", kExts), fs::filesystem_error);
}

TEST(FolderScan, NoSupportedExtensionListsNothing) {
    TempFolder folder;
    folder.touch("a.png");
    EXPECT_TRUE(scan_picture_files(folder.path(), {}).empty());
}

// The mask's ending is compared whole: "*.tif" keeps "a.tif" but not "page.tiff", whose last four
// characters are "tiff".
TEST(FilterByMask, PlainSuffixOfTheLowerCasedPath) {
    const std::vector<fs::path> all{"/d/PHOTO.JPG", "/d/scan.jpeg", "/d/page.tiff", "/d/a.tif",
                                    "/d/x.png"};
    const struct {
        const char* mask;
        Strings kept;
    } cases[] = {
        {"*.* (All Supported)", {"PHOTO.JPG", "scan.jpeg", "page.tiff", "a.tif", "x.png"}},
        {"*.jpg", {"PHOTO.JPG"}},
        {"*.jpeg", {"scan.jpeg"}},
        {"*.tif", {"a.tif"}},
        {"*.tiff", {"page.tiff"}},
        {"*.webp", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base_names(filter_by_mask(all, c.mask)), c.kept) << c.mask;
    }
}

TEST(LowerCase, FullMappingAndInvalidBytesKept) {
    EXPECT_EQ(lower_case("ABC.PNG"), "abc.png");
    // One code point becomes two here, and two bytes become three, so the result can be longer
    // than the input.
    EXPECT_EQ(lower_case("İ"), "i\u0307");
    EXPECT_EQ(lower_case("ÄPFEL"), "äpfel");
    EXPECT_EQ(lower_case("CAF\xe9.PNG"), "caf\xe9.png");
}

}  // namespace
}  // namespace lumaro
