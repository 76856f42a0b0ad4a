#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace lumaro::decoder {

// A size no picture the viewer shows can have: the picture fails at once, and no other reader
// is given the file to decode it anyway.
class ImplausibleSize : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why no picture the viewer shows can be `width` x `height` pixels, in one sentence that names
// the size; empty for a size it can show.
std::string implausible_size_message(std::int64_t width, std::int64_t height);

// Tells the viewer the size a picture's header claims, as soon as a reader knows it and before
// the pixels are decoded: the viewer gives a large picture processor time in proportion to its
// size. Only the first report of a picture is sent. Throws ImplausibleSize for a size the
// viewer would refuse, in words that say why.
void report_header(int width, int height);

// What report_header calls while a picture is served; nothing is sent outside a request.
using HeaderReporter = void (*)(int width, int height);
void set_header_reporter(HeaderReporter reporter);

}  // namespace lumaro::decoder
