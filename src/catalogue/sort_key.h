#pragma once

#include <string>
#include <string_view>

namespace lumaro {

// Unicode default full lower-case mapping (no language tailoring) of UTF-8 text.
// Bytes that are not valid UTF-8 pass through unchanged, so names from old tools
// still get a key and still sort.
std::string lower_case(std::string_view utf8);

}  // namespace lumaro
