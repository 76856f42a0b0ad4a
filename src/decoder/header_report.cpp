#include "decoder/header_report.h"

#include <string>

#include "wire/protocol.h"

namespace lumaro::decoder {

namespace {

HeaderReporter current = nullptr;
std::uint64_t memory_limit = 0;

}  // namespace

std::string implausible_size_message(std::int64_t width, std::int64_t height) {
    if (plausible_size(width, height)) return {};
    // The reason that holds, checked in this order: a size beyond the limit may also be
    // negative or empty, and then that is what is wrong with it.
    const char* why = nullptr;
    if (width < 0 || height < 0) {
        why = "; a side of a picture cannot be negative";
    } else if (width == 0 || height == 0) {
        why = "; a picture has at least one pixel each way";
    } else if (width > kMaxSide && height > kMaxSide) {
        why = ", wider and taller than any picture that can be shown";
    } else if (width > kMaxSide) {
        why = ", wider than any picture that can be shown";
    } else if (height > kMaxSide) {
        why = ", taller than any picture that can be shown";
    } else {
        why = ", more than any picture that can be shown";
    }
    return "The picture claims to be " + std::to_string(width) + " x " + std::to_string(height) + " pixels" + why;
}

void report_header(int width, int height, std::uint64_t needed_bytes) {
    // A size no picture the viewer shows can have (a damaged header, or a bomb): refused here,
    // before the reader spends minutes making rows of nothing.
    if (std::string why = implausible_size_message(width, height); !why.empty()) throw ImplausibleSize(why);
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
