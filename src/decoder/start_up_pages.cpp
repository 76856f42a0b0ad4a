#include "decoder/start_up_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lumaro::decoder {

namespace {

struct Mapping {
    std::uintptr_t start = 0, end = 0;
    bool candidate = false;  // a read-only private mapping of a file
    long own_kb = 0;         // its anonymous (copied-on-write) pages, resident or swapped out
};

// "7f12a000-7f12c000 r--p 00000000 08:01 1234   /usr/lib/libz.so.1"
bool parse_header(const std::string& line, Mapping& mapping) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, path;
    unsigned long inode = 0;
    if (!(fields >> range >> perms >> offset >> device >> inode)) return false;
    const auto dash = range.find('-');
    if (dash == std::string::npos || perms.size() != 4) return false;
    std::getline(fields >> std::ws, path);
    mapping.start = std::stoull(range.substr(0, dash), nullptr, 16);
    mapping.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    mapping.candidate = perms[1] != 'w' && perms[3] == 'p' && inode != 0 && path.starts_with('/');
    mapping.own_kb = 0;
    return true;
}

}  // namespace

StartUpPages StartUpPages::find() try {
    StartUpPages pages;
    std::ifstream smaps("/proc/self/smaps");
    if (!smaps) return pages;
    std::vector<Mapping> mappings;
    std::string line;
    Mapping current;
    bool in_mapping = false;
    while (std::getline(smaps, line)) {
        if (line.starts_with("Anonymous:") || line.starts_with("Swap:")) {
            current.own_kb += std::stol(line.substr(line.find(':') + 1));
            continue;
        }
        // Header lines start with the address range; field lines with a name and a colon.
        if (line.empty() || line.find(':') < line.find(' ')) continue;
        if (in_mapping) mappings.push_back(current);
        in_mapping = parse_header(line, current);
    }
    if (in_mapping) mappings.push_back(current);
    if (!smaps.eof()) return pages;  // read only in part: drop nothing

    for (const Mapping& mapping : mappings) {
        if (!mapping.candidate || mapping.own_kb != 0 || mapping.end <= mapping.start) continue;
        // Neighbouring mappings of one library in one call: each call costs a flush.
        if (!pages.ranges_.empty() && pages.ranges_.back().first + pages.ranges_.back().second == mapping.start) {
            pages.ranges_.back().second += mapping.end - mapping.start;
        } else {
            pages.ranges_.emplace_back(mapping.start, mapping.end - mapping.start);
        }
    }
    return pages;
} catch (const std::exception&) {
    return {};  // a line not as the kernel writes it: drop nothing
}

long StartUpPages::release() const {
    long dropped = 0;
    for (const auto& [start, length] : ranges_) {
        if (madvise(reinterpret_cast<void*>(start), length, MADV_DONTNEED) == 0) dropped += static_cast<long>(length);
    }
    return dropped;
}

}  // namespace lumaro::decoder
