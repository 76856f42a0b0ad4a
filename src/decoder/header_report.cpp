#include "decoder/header_report.h"

namespace lumaro::decoder {

namespace {

HeaderReporter current = nullptr;

}  // namespace

void report_header(int width, int height) {
    if (current != nullptr) current(width, height);
}

void set_header_reporter(HeaderReporter reporter) { current = reporter; }

}  // namespace lumaro::decoder
