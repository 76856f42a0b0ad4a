/*
 * Picks the one useful line out of a decoder library's error text and sorts such texts into
 * outcomes. library_message trims and filters the lines, then returns the first one that is not a
 * mere closing summary. The two outcome functions search the words for signs of lack of memory or
 * threads and otherwise blame the picture.
 */
#include "decoder/library_message.h"

#include <vector>

namespace lumaro::decoder {

namespace {

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
        line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// Closing lines that only say that the line before them ended the load.
bool is_summary(std::string_view line) {
    return line == "tiff2vips: read error" || line.ends_with(": unable to read buffer") ||
           line.ends_with(": Failed to decode the codestream in the JP2 file") ||
           line.ends_with(": Failed to decode the codestream in the J2K file") ||
           line.ends_with(": Failed to decode.");
}

}  // namespace

bool names_no_fault(std::string_view line) {
    return line.starts_with("source: bad seek") || line.ends_with("is not read from file") ||
           line.starts_with("TIFFFetchNormalTag: Defined set_field_type of custom tag") ||
           line.starts_with("TIFFReadDirectory: Unknown field with tag");
}

std::string library_message(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // Without a final newline the rest is taken whole; otherwise one more character goes, so
        // the newline itself never starts the next line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || names_no_fault(line)) continue;
        // libheif puts its error code, "(2.100)", on a line of its own.
        if (line.front() == '(' && line.back() == ')' && !lines.empty()) {
            lines.back() += ' ';
            lines.back() += line;
            continue;
        }
        lines.emplace_back(line);
    }
    for (const auto& line : lines) {
        if (!is_summary(line)) return line;
    }
    // With summaries alone the first of them is still better than the general sentence.
    return lines.empty() ? std::string(kNoLibraryWords) : lines.front();
}

Outcome outcome_of_library_words(std::string_view words) {
    // Memory is tested before threads, so words that mention both count as out_of_memory.
    if (words.find("out of memory") != std::string_view::npos) return Outcome::out_of_memory;
    if (words.find("Error creating thread") != std::string_view::npos) return Outcome::exhausted;
    return Outcome::failed;
}

Outcome outcome_of_fatal_glib_words(std::string_view words) {
    if (words.find("allocate") != std::string_view::npos) return Outcome::out_of_memory;
    if (words.find("thread") != std::string_view::npos) return Outcome::exhausted;
    return Outcome::failed;
}

}  // namespace lumaro::decoder
