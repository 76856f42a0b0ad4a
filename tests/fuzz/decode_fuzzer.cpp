// What a decoder process does with a file's bytes: sniff, decode with libvips or our own
// readers, fit into a box. Any bytes in; a fitted picture or an exception out.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "decoder/decoding_library.h"
#include "decoder/picture_decoder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lumaro::decoder::start_decoding_library();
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
