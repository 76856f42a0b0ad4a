#pragma once

namespace lumaro::decoder {

// Tells the viewer the size a picture's header claims, as soon as a reader knows it and before
// the pixels are decoded: the viewer gives a large picture processor time in proportion to its
// size. Only the first report of a picture is sent. Throws std::runtime_error for a size the
// viewer would refuse: the picture fails at once, in words that say why.
void report_header(int width, int height);

// What report_header calls while a picture is served; nothing is sent outside a request.
using HeaderReporter = void (*)(int width, int height);
void set_header_reporter(HeaderReporter reporter);

}  // namespace lumaro::decoder
