#include "decoder/header_report.h"

#include <string>

#include "decoder/protocol.h"

namespace lumaro::decoder {

namespace {

HeaderReporter current = nullptr;

}  // namespace

void report_header(int width, int height) {
    // A size no picture the viewer shows can have (a damaged header, or a bomb): refused here,
    // before the reader spends minutes making rows of nothing.
    if (!plausible_size(width, height)) {
        throw ImplausibleSize("The picture claims to be " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels, more than any picture that can be shown");
    }
    if (current != nullptr) current(width, height);
}

void set_header_reporter(HeaderReporter reporter) { current = reporter; }

}  // namespace lumaro::decoder
