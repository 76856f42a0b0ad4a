#pragma once

#include "pipeline/decoder_family.h"

namespace lumaro {

// While the window waits for a picture, the background decoders are paused: the picture the
// user asked for gets the whole machine (both cores' caches and memory bandwidth included,
// which scheduling priorities leave shared). Paused time does not count against a background
// decoder's idle ceiling.
class WindowDecode {
public:
    WindowDecode() { DecoderFamily::instance().pause_background(); }
    ~WindowDecode() { DecoderFamily::instance().resume_background(); }
    WindowDecode(const WindowDecode&) = delete;
    WindowDecode& operator=(const WindowDecode&) = delete;
};

}  // namespace lumaro
