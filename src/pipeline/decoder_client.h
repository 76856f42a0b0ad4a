#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <vips/vips8>

namespace lumaro {

// A load the decoder process could not finish: the library's message, or the program's own
// words when the decoder died, broke the protocol or was stopped by a limit.
class DecodeFailure : public std::runtime_error {
public:
    DecodeFailure(const std::string& message, bool by_limit = false)
        : std::runtime_error(message), by_limit_(by_limit) {}
    // Whether a limit on time or memory ended it, rather than the picture's data.
    bool by_limit() const { return by_limit_; }

private:
    bool by_limit_;
};

// What one picture may cost a decoder (the README says how they were chosen).
struct DecoderLimits {
    std::chrono::seconds processor_time;  // its own processor time, all threads together
    std::chrono::seconds wall_time;       // the longest a caller waits, whatever the machine does
    std::size_t memory_bytes;             // memory of its own in use, not the file's pages
};

DecoderLimits decoder_limits();
// For tests: decoders started from now on use these; running ones are replaced on next use.
void set_decoder_limits(DecoderLimits limits);
// For tests: the program (and its arguments) started as the decoder, instead of lumaro-decoder.
void set_decoder_command(std::vector<std::string> argv);

// The decoded picture as the decoder handed it back, checked against what was asked.
struct DecodedReply {
    vips::VImage picture;  // 8-bit, 1, 3 or 4 bands, within the box
    int orig_w = 0;
    int orig_h = 0;
    std::string format;  // empty when the library names none
};

// How the calling thread's decoder is scheduled: the window's own loads come first, the
// neighbours prepared in the background take what the machine has left.
enum class DecodePriority { window, background };
void set_thread_decode_priority(DecodePriority priority);

// Starts the calling thread's decoder process now, so that its first picture does not pay
// for starting a process and its libraries. Never throws.
void start_thread_decoder() noexcept;

// Decodes and fits the open file `file_fd` in this thread's own decoder process, started on
// first use and started again after one dies. The calling thread waits at most the wall-time
// limit. Throws DecodeFailure.
DecodedReply decode_isolated(int file_fd, int box_w, int box_h);

// Ends every decoder process and starts no more until allow_decoders_again(): a thread
// waiting on one is released at once with a failure. For the end of the program.
void stop_all_decoders() noexcept;
void allow_decoders_again() noexcept;

}  // namespace lumaro
