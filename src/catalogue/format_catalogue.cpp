/*
 * Matches the fixed table of formats against what the image library can read, and turns the result
 * into masks and descriptions.
 */
#include "catalogue/format_catalogue.h"

#include <algorithm>

namespace lumaro {

// The table is not in sorted order (".jpg" stands before ".jpeg"), so the matches are sorted
// afterwards: ".jp2", ".jpeg", ".jpg".
std::vector<std::string> supported_extensions(const std::set<std::string>& library_extensions) {
    std::vector<std::string> exts;
    for (const auto& row : COMMON_FORMAT_DESCRIPTIONS) {
        if (library_extensions.contains(std::string(row.extension))) {
            exts.emplace_back(row.extension);
        }
    }
    // std::string compares bytes; for UTF-8 text that is code-point order.
    std::sort(exts.begin(), exts.end());
    return exts;
}

std::vector<std::string> format_masks(const std::vector<std::string>& supported_exts) {
    // This first mask begins with "*.*", which filter_by_mask takes as passing everything.
    std::vector<std::string> masks{std::string(ALL_SUPPORTED_MASK)};
    for (const auto& ext : supported_exts) {
        masks.push_back("*" + ext);
    }
    return masks;
}

std::string_view format_description(std::string_view extension) {
    for (const auto& row : COMMON_FORMAT_DESCRIPTIONS) {
        if (row.extension == extension) {
            return row.description;
        }
    }
    return {};
}

}  // namespace lumaro
