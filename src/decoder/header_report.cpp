#include "decoder/header_report.h"

#include <string>

#include "decoder/protocol.h"

namespace lumaro::decoder {

namespace {

HeaderReporter current = nullptr;
std::uint64_t memory_limit = 0;

}  // namespace

void report_header(int width, int height, std::uint64_t needed_bytes) {
    // A size no picture the viewer shows can have (a damaged header, or a bomb): refused here,
    // before the reader spends minutes making rows of nothing.
    if (!plausible_size(width, height)) {
        throw ImplausibleSize("The picture claims to be " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels, more than any picture that can be shown");
    }
    // Refused before the reader allocates: a claim of gigapixels would otherwise hold the
    // window while the memory fills, only to be stopped by the watch at the end.
    if (memory_limit != 0 && needed_bytes > memory_limit) {
        throw ImplausibleSize(memory_refusal(needed_bytes, memory_limit));
    }
    if (current != nullptr) current(width, height, needed_bytes);
}

std::uint64_t whole_frame_bytes(int width, int height, int bands, int bytes_per_sample) {
    if (width <= 0 || height <= 0) return 0;
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
           static_cast<std::uint64_t>(bands > 0 ? bands : 4) *
           static_cast<std::uint64_t>(bytes_per_sample > 0 ? bytes_per_sample : 1);
}

void set_picture_memory_limit(std::uint64_t bytes) { memory_limit = bytes; }

std::uint64_t picture_memory_limit() { return memory_limit; }

void set_header_reporter(HeaderReporter reporter) { current = reporter; }

}  // namespace lumaro::decoder
