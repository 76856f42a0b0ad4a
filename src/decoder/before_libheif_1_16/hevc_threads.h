#pragma once

namespace lumaro::decoder {

// Has libheif decode HEVC on `threads` threads from now on: libheif 1.15's own decoder
// (libde265) starts a single worker, so the substreams an encoder's wavefronts leave (x265
// writes them by default) are decoded one after another. The decoder that does it, libavcodec's,
// is registered with libheif on the first call and ranked above libheif's own; it decodes the
// same samples. False when libheif would not take it. Not thread-safe: the decoder process
// serves one picture at a time.
bool use_hevc_threads(int threads);

}  // namespace lumaro::decoder
