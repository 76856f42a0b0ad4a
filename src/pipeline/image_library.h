#pragma once

#include <set>
#include <string>

namespace lumaro {

// Starts libvips once per process, with its operation cache off (it would hand back the
// old picture of a file replaced on disk) and one internal thread per load (our own
// workers give the parallelism; more only adds contention on two cores).
void start_image_library();

// Every extension the library can load, lower case with the leading dot: the suffixes
// the libvips loaders declare, the formats its ImageMagick loader decodes, and ".jfif"
// for the JPEG loader. Blocked loaders count as missing.
std::set<std::string> library_extensions();

}  // namespace lumaro
