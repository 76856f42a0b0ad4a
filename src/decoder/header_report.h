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
// size. `needed_bytes` is what the reader will hold to decode it, as far as the header tells
// (0 for a reader of rows, which needs little). Only the first report of a picture is sent.
// Throws ImplausibleSize for a size the viewer would refuse, or a picture that would need more
// memory than the request allows, in words that say why.
void report_header(int width, int height, std::uint64_t needed_bytes = 0);

// What a reader that decodes the whole frame holds: every sample of it.
std::uint64_t whole_frame_bytes(int width, int height, int bands, int bytes_per_sample);

// The memory one picture may use, from the request being served (0: no limit).
void set_picture_memory_limit(std::uint64_t bytes);
std::uint64_t picture_memory_limit();

// What report_header calls while a picture is served; nothing is sent outside a request.
using HeaderReporter = void (*)(int width, int height, std::uint64_t needed_bytes);
void set_header_reporter(HeaderReporter reporter);

}  // namespace lumaro::decoder
