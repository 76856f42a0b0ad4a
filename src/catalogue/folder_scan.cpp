/*
 * Lists a folder's pictures in a fixed order and narrows such a list by a mask. Both steps compare
 * lower-cased text from lower_case, so the case of a name affects neither matching nor order.
 */
#include "catalogue/folder_scan.h"

#include <algorithm>

#include "catalogue/sort_key.h"

namespace lumaro {
namespace fs = std::filesystem;

namespace {

bool ends_with_any(std::string_view text, const std::vector<std::string>& suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(),
                       [&](const std::string& s) { return text.ends_with(s); });
}

}  // namespace

std::vector<fs::path> scan_picture_files(const fs::path& folder,
                                         const std::vector<std::string>& supported_exts) {
    // The key is kept beside its path, so each name is lower-cased once and not at every
    // comparison of the sort.
    struct Entry {
        std::string key;
        fs::path path;
    };
    std::vector<Entry> entries;
    for (const auto& item : fs::directory_iterator(folder)) {
        const auto& path = item.path();
        std::string key = lower_case(path.filename().native());
        if (ends_with_any(key, supported_exts)) {
            entries.push_back({std::move(key), path});
        }
    }
    // "A.png" and "a.png" share a key; the stable sort leaves them in the order the directory gave
    // them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });

    std::vector<fs::path> paths;
    paths.reserve(entries.size());
    for (auto& e : entries) {
        paths.push_back(std::move(e.path));
    }
    return paths;
}

std::vector<fs::path> filter_by_mask(const std::vector<fs::path>& all, std::string_view mask) {
    if (mask.starts_with("*.*")) {
        return all;
    }
    // "*.PNG" becomes ".PNG" and then ".png". A mask of "*" alone leaves an empty ending, which
    // every path has.
    std::string ext;
    for (char c : mask) {
        if (c != '*') ext += c;
    }
    ext = lower_case(ext);

    // `all` is already in sort-key order and filtering keeps it so.
    std::vector<fs::path> kept;
    for (const auto& path : all) {
        if (lower_case(path.native()).ends_with(ext)) {
            kept.push_back(path);
        }
    }
    return kept;
}

}  // namespace lumaro
