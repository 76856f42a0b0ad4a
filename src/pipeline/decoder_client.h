#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>

#include "decoder/picture_decoder.h"

namespace lumaro {

// A load the decoder process could not finish: the library's message, or the program's own
// words when the decoder died or ran out of time or memory.
class DecodeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DecoderLimits {
    std::chrono::milliseconds time;
    std::size_t memory_bytes;
};

// The limits every decoder process runs under (see the README for how they were chosen).
DecoderLimits decoder_limits();
// For tests: decoders started from now on use these; running ones are replaced on next use.
void set_decoder_limits(DecoderLimits limits);

// Decodes and fits the open file `file_fd` in this thread's own decoder process, started on
// first use and started again after one dies. The calling thread waits at most the time
// limit. Throws DecodeFailure.
FittedPicture decode_isolated(int file_fd, int box_w, int box_h);

}  // namespace lumaro
