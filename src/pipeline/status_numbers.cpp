#include "pipeline/status_numbers.h"

#include <charconv>
#include <cmath>

namespace lumaro {

namespace {

// std::to_chars is locale-independent (a Qt app switches LC_NUMERIC to the user's locale)
// and rounds the exact binary value, ties to even.
std::string fixed(double value, int decimals) {
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, result.ptr);
}

}  // namespace

std::string format_file_size(std::uint64_t size_in_bytes) {
    if (size_in_bytes < 1024) {
        return std::to_string(size_in_bytes) + " B";
    }
    if (size_in_bytes < 1048576) {
        return fixed(static_cast<double>(size_in_bytes) / 1024.0, 1) + " KB";
    }
    return fixed(static_cast<double>(size_in_bytes) / 1048576.0, 2) + " MB";
}

int zoom_percent(int display_w, int orig_w) {
    if (orig_w <= 0) {
        return 100;
    }
    // The quotient is rounded before the product: 460 of 800 gives 57.49999999999999 -> 57.
    const double pct = static_cast<double>(display_w) / static_cast<double>(orig_w) * 100.0;
    return static_cast<int>(std::nearbyint(pct));
}

}  // namespace lumaro
