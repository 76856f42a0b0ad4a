#pragma once

#include <string>
#include <string_view>

namespace lumaro::decoder {

// The one line of a library's error text that says what went wrong. libvips collects every
// line its readers report while it works: retries on a memory source ("source: bad seek to
// 86661"), libtiff's complaints about private tags it skips, and a closing summary such as
// "tiff2vips: read error" after the line that names the fault. The user gets that line, in
// the library's own words.
std::string library_message(std::string_view text);

}  // namespace lumaro::decoder
