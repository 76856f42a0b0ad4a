#pragma once

#include "base/unique_fd.h"

namespace lumaro::decoder {

// The pages of library files that only starting needed. Loading libvips maps 157 libraries
// and reads their symbol and relocation tables, about 35 MB of file pages per decoder that no
// picture touches again; once dropped, a page a picture does need comes back from the page
// cache on its first touch. Only read-only private mappings of files with no page of their own
// (none written since mapping, none swapped out) are dropped, so nothing is lost.
class StartUpPages {
public:
    // Opens /proc/self/smaps: call it before the sandbox closes the file system.
    static StartUpPages open();

    // Reads the mappings and drops those pages (read and madvise only, so it may run inside the
    // sandbox); returns the bytes dropped, 0 when smaps cannot be read whole. Reading and
    // dropping cost 30 to 110 ms on a paravirtualised machine, so the decoder does it after
    // its first message, off the path to the viewer's window. Once only: smaps is closed
    // then, so that no descriptor of its own /proc entry outlives its use.
    long release();

private:
    UniqueFd smaps_;
};

}  // namespace lumaro::decoder
