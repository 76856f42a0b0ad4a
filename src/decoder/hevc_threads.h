#pragma once

namespace lumaro::decoder {

// Has libheif decode HEVC on `threads` threads from now on (libde265's workers): libheif 1.15's
// own libde265 decoder starts a single worker, so the substreams an encoder's wavefronts leave
// (x265 writes them by default) are decoded one after another. The decoder that does it is
// registered with libheif on the first call and ranked above libheif's own; on one thread it
// decodes as that one does. False when libheif would not take it. Not thread-safe: the decoder
// process serves one picture at a time.
bool use_hevc_threads(int threads);

}  // namespace lumaro::decoder
