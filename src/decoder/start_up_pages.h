#pragma once

namespace lumaro::decoder {

// Lets go of the pages of library files that only starting needed. Loading libvips maps 157
// libraries and reads their symbol and relocation tables, about 35 MB of file pages per
// decoder that no picture touches again; once dropped, a page a picture does need comes back
// from the page cache on its first touch. Only read-only mappings with no page of their own
// (none written since mapping) are dropped, so nothing is lost. Reads /proc/self/smaps: call it
// before the sandbox closes the file system. Returns the bytes dropped; 0 when smaps cannot be
// read.
long release_start_up_pages();

}  // namespace lumaro::decoder
