#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace lumaro::decoder {

// The pages of library files that only starting needed. Loading libvips maps 157 libraries
// and reads their symbol and relocation tables, about 35 MB of file pages per decoder that no
// picture touches again; once dropped, a page a picture does need comes back from the page
// cache on its first touch. Only read-only private mappings of files with no page of their own
// (none written since mapping, none swapped out) are dropped, so nothing is lost.
class StartUpPages {
public:
    // Reads /proc/self/smaps: call it before the sandbox closes the file system. Finds nothing
    // when smaps cannot be read whole.
    static StartUpPages find();

    // Drops them (madvise only, so it may run inside the sandbox) and returns the bytes dropped.
    // Nothing between find() and release() may unmap a library: the ranges must still be
    // those mappings. Dropping costs 30 to 100 ms on a paravirtualised machine, so the decoder
    // does it after its first message, off the path to the viewer's window.
    long release() const;

private:
    std::vector<std::pair<std::uintptr_t, std::size_t>> ranges_;  // start, length
};

}  // namespace lumaro::decoder
