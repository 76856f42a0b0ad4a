// What a decoder process does with a file's bytes: sniff, decode with libvips or our own
// readers, fit into a box. Any bytes in; a fitted picture or an exception out.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "decoder/decoding_library.h"
#include "decoder/header_report.h"
#include "decoder/picture_decoder.h"

namespace {

// The decoder process bounds a picture's time from outside, by the size its header claims;
// here a picture that claims more than 16 megapixels, or says it needs more than 512 MB, is
// given up at its header, so that the
// corpus's giants (a 17,000 x 17,000 AVIF, a 64,250 x 64,250 JPEG) do not end as timeouts.
void refuse_giants(int width, int height, std::uint64_t needed_bytes) {
    if (static_cast<double>(width) * height > 16e6 || needed_bytes > (std::uint64_t{512} << 20)) {
        throw lumaro::decoder::ImplausibleSize("too large to fuzz");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lumaro::decoder::start_decoding_library();
    lumaro::decoder::set_header_reporter(refuse_giants);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        lumaro::fit_picture({data, size}, 64, 48).picture.copy_memory();
    } catch (const std::exception&) {
        vips_error_clear();
    }
    return 0;
}
