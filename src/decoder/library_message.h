#pragma once

#include <string>
#include <string_view>

#include "wire/outcome.h"

namespace lumaro::decoder {

// The one line of a library's error text that says what went wrong. libvips collects every
// line its readers report while it works: retries on a memory source ("source: bad seek to
// 86661"), libtiff's complaints about private tags it skips, and a closing summary such as
// "tiff2vips: read error" after the line that names the fault. The user gets that line, in
// the library's own words. Some readers give up without a word, or with notes alone: the user
// then gets kNoLibraryWords, never an empty message.
std::string library_message(std::string_view text);
inline constexpr std::string_view kNoLibraryWords = "The picture's data could not be decoded";

// Whether one line of a library's text is a note that never names a fault: a seek that libvips
// retries on its own, or a private tag that libtiff skips before it reads on.
bool names_no_fault(std::string_view line);

// What a library's words say of the decoder rather than of the picture (such a failure ends the
// decoder, and the next picture gets a fresh one): libvips and GLib report
// an allocation that failed, or a thread they could not start, only in words. `failed` for
// anything else: the picture's own fault.
Outcome outcome_of_library_words(std::string_view words);  // libvips's error text
Outcome outcome_of_fatal_glib_words(std::string_view words);  // GLib's last words before it ends the process

}  // namespace lumaro::decoder
