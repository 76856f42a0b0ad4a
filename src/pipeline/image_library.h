#pragma once

#include <set>
#include <string>

namespace lumaro {

// Starts libvips once in the viewer's process, where it lists the loaders and wraps the
// pixels that the decoder processes hand back; pictures are decoded only in those processes.
void start_image_library();

// Every extension the library can load, lower case with the leading dot: the suffixes
// the libvips loaders declare, the formats its ImageMagick loader decodes, and ".jfif"
// for the JPEG loader. Blocked loaders count as missing.
std::set<std::string> library_extensions();

}  // namespace lumaro
