#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro {

// The entries of `folder` (no recursion, any kind of entry, hidden ones included) whose
// lower-cased name ends in one of `supported_exts`, ordered stably by lower-cased name in
// code-point order. Throws std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<std::filesystem::path> scan_picture_files(const std::filesystem::path& folder,
                                                      const std::vector<std::string>& supported_exts);

// The paths of `all` that pass `mask`, in their order. A mask beginning with "*.*" passes
// everything; otherwise its text without "*", lower-cased, must end the lower-cased path.
std::vector<std::filesystem::path> filter_by_mask(const std::vector<std::filesystem::path>& all,
                                                  std::string_view mask);

}  // namespace lumaro
