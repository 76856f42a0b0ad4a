#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "wire/outcome.h"

namespace lumaro {

// What a decoder said, once checked: the viewer trusts no field of a message until it has been
// through here. Pure functions of the bytes received and of what was asked.

// The first message of a decoder.
struct CheckedHello {
    bool ok = false;
    std::string fault;  // why it was refused, when not ok
    std::uint32_t layers = 0;
    std::set<std::string> extensions;
};
CheckedHello check_hello(std::span<const char> message, std::size_t descriptors);

// What the viewer asked, against which a reply is checked.
struct AskedPicture {
    std::uint32_t id = 0;
    int box_w = 0;
    int box_h = 0;
    bool header_seen = false;  // a header reply has come for this request already
    int header_w = 0;          // the size that header claimed
    int header_h = 0;
};

struct CheckedReply {
    Outcome kind = Outcome::fault;  // only what a decoder sends, or fault
    std::string message;  // the library's words (cut, printable) or the fault in plain words
    int orig_w = 0;
    int orig_h = 0;
    int width = 0;
    int height = 0;
    bool has_alpha = false;
    std::uint64_t needed_bytes = 0;  // with a header: the memory its reader says it will need
    std::string format;  // printable, one line, short; empty when the decoder names none
    std::vector<int> refused;  // calls the sandbox refused while serving, when reported
};
CheckedReply check_reply(std::span<const char> message, std::size_t descriptors, const AskedPicture& asked);

// How much of a library's message the window shows.
inline constexpr std::size_t kMaxShownMessage = 300;

// What the window shows for a failure that a decoder reported without a word: an empty
// message would leave "Error loading image:" with nothing after it.
inline constexpr const char* kFailedWithoutWords = "The decoder failed without saying why";

}  // namespace lumaro
