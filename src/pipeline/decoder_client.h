#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/decoder_locator.h"
#include "pipeline/limit_policy.h"
#include "pipeline/picture.h"
#include "wire/outcome.h"

namespace lumaro {

// A load the decoder process could not finish: the library's message, or the program's own
// words when the decoder died, broke the protocol, was stopped by a limit or was refused.
class DecodeFailure : public std::runtime_error {
  public:
    DecodeFailure(const std::string& message, Outcome kind)
        : std::runtime_error(message), kind_(kind) {}
    Outcome kind() const { return kind_; }

  private:
    Outcome kind_;
};

// The decoded picture as the decoder handed it back, checked against what was asked.
struct DecodedReply {
    Picture picture;  // within the box
    int orig_w = 0;
    int orig_h = 0;
    std::string format;  // printable and short; empty when the library names none
};

// How the calling thread's decoder is scheduled: the window's own loads come first, the
// neighbours prepared in the background take what the machine has left.
void set_thread_decode_priority(DecodePriority priority);
DecodePriority thread_decode_priority();

// Starts the calling thread's decoder template now, without waiting for it, so that its first
// picture pays for a fork and not for starting a process and its libraries. Never throws.
void start_thread_decoder() noexcept;

// The extensions the decoder reads, as the calling thread's template reports them once it has
// started (waiting for it if need be); empty when no decoder can be started.
std::set<std::string> decoder_extensions();

// Decodes and fits the open file `file_fd` in a decoder process of its own, forked for this
// picture alone from the calling thread's template and ended with its answer. Throws
// DecodeFailure.
DecodedReply decode_isolated(int file_fd, int box_w, int box_h);

// Work the calling thread does while its decoder decodes, for as long as this object lives:
// run once for each request, after it is sent and before its answer is awaited, so that it
// costs no time when the thread has a processor of its own. It must neither throw nor decode.
class WhileDecoding {
  public:
    explicit WhileDecoding(std::function<void()> work);
    ~WhileDecoding();
    WhileDecoding(const WhileDecoding&) = delete;
    WhileDecoding& operator=(const WhileDecoding&) = delete;

  private:
    std::function<void()> previous_;
};

// How the calling thread waits for its decoder to say something (a picture, or the decoder's
// start), for as long as this object lives: `wait(socket, at_most)` returns once `socket` may
// have something to read or `at_most` has passed, whichever comes first; the decoder's client
// then looks for itself. Without one the thread sleeps in poll(); the window's thread waits in
// its event loop, so that its window stays painted and hears a close request. It must neither
// throw nor decode.
using SocketWaitFn = std::function<void(int socket, std::chrono::milliseconds at_most)>;
class SocketWait {
  public:
    explicit SocketWait(SocketWaitFn wait);
    ~SocketWait();
    SocketWait(const SocketWait&) = delete;
    SocketWait& operator=(const SocketWait&) = delete;

  private:
    SocketWaitFn previous_;
};

// Ends every decoder process and starts no more until allow_decoders_again(): a thread
// waiting on one is released at once with a failure. For the end of the program.
void stop_all_decoders() noexcept;
void allow_decoders_again() noexcept;

// For tests: called on the loading thread after each answer with the calls the sandbox refused
// while serving it (reported by decoders started with --report-refusals).
void set_refusal_observer(std::function<void(const std::vector<int>&)> observer);

}  // namespace lumaro
