// libjpeg and libpng reading straight into the row fit, on any bytes: the first byte picks
// the reader, the box and whether the rows are fitted on a second thread. A fitted picture,
// nothing (left to libvips), or an exception out; never a crash or a leak.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "decoder/decoding_library.h"
#include "decoder/header_report.h"
#include "decoder/row_readers.h"

namespace {

// The decoder process bounds a picture's memory and time from outside; here a picture that
// claims more than 16 megapixels is given up at its header, so that one bomb does not take the
// whole run's time.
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
    if (size < 2) return 0;
    const std::uint8_t choice = data[0];
    const std::span<const std::uint8_t> file(data + 1, size - 1);
    const int box_w = (choice & 2) != 0 ? 4000 : 61;
    const int box_h = (choice & 2) != 0 ? 4000 : 37;
    lumaro::decoder::set_decoding_threads((choice & 4) != 0 ? 2 : 1);
    try {
        if ((choice & 1) != 0) {
            (void)lumaro::decoder::fit_png_by_rows(file, -1, box_w, box_h);
        } else {
            (void)lumaro::decoder::fit_jpeg_by_rows(file, -1, box_w, box_h);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
