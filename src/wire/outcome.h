#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumaro {

// How the decoding of one picture ended, or (`header`) where it stands: one set of outcomes
// for the decoder, the wire between the two sides and the viewer. The first five are what a
// decoder sends, with these values on the wire; the rest only the viewer finds.
enum class Outcome : std::int32_t {
    fitted = 0,         // the pixels are in the answer memory
    failed = 1,         // the picture cannot be decoded, in the library's words: the decoder is kept
    out_of_memory = 2,  // an allocation failed: the decoder is not used again
    header = 3,         // not final: the picture's size, as its header claims it
    exhausted = 4,      // a thread could not be created: the decoder is not used again

    limit = 16,  // a limit on time, memory or threads ended it
    fault,       // a broken or hostile message
    crash,       // it died of a signal or exited
    refused,     // it could not be started, confined or limited, and was not used
    closing,     // the viewer is ending
};

// Whether a decoder may say it; any other value on the wire is a fault.
constexpr bool decoder_sends(Outcome outcome) {
    return static_cast<std::int32_t>(outcome) >= static_cast<std::int32_t>(Outcome::fitted) &&
           static_cast<std::int32_t>(outcome) <= static_cast<std::int32_t>(Outcome::exhausted);
}

// Whether a limit ended it, a decoder that ran out of memory or threads of its own included:
// it may be the machine's moment rather than the file's.
constexpr bool ended_by_limit(Outcome outcome) {
    return outcome == Outcome::limit || outcome == Outcome::out_of_memory || outcome == Outcome::exhausted;
}

// What the user reads for it, around `detail`: the library's words or the program's own.
std::string outcome_message(Outcome outcome, std::string_view detail = {});

}  // namespace lumaro
