#pragma once

#include <cstdint>
#include <string>

namespace lumaro {

// "812 B", "1.2 KB", "2.34 MB": one decimal for KB, two for MB, no larger unit;
// exact ties round to the even digit.
std::string format_file_size(std::uint64_t size_in_bytes);

// The displayed width as a whole percentage of the original width, rounded half to even
// after the division and the multiplication by 100 in double precision; 100 when the
// original width is 0.
int zoom_percent(int display_w, int orig_w);

}  // namespace lumaro
