#pragma once

#include "pipeline/decoder_family.h"

namespace lumaro {

// While the window waits for a picture, the background decoders are paused: the picture the
// user asked for gets the whole machine (both cores' caches and memory bandwidth included,
// which scheduling priorities leave shared). Paused time does not count against a background
// decoder's idle ceiling.
class WindowDecode {
public:
    explicit WindowDecode(DecoderFamily& family) : family_(family) { family_.pause_background(); }
    ~WindowDecode() { family_.resume_background(); }
    WindowDecode(const WindowDecode&) = delete;
    WindowDecode& operator=(const WindowDecode&) = delete;

private:
    DecoderFamily& family_;
};

}  // namespace lumaro
