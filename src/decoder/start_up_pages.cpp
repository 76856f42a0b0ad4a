#include "decoder/start_up_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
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

// The whole of smaps, read through `fd` from its start; nothing when it cannot be read whole.
std::optional<std::string> read_whole(int fd) {
    std::string text;
    char buffer[64 * 1024];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

// The ranges to drop, neighbouring mappings of one library joined: each madvise costs a flush.
std::vector<std::pair<std::uintptr_t, std::size_t>> droppable(const std::string& smaps) {
    std::vector<Mapping> mappings;
    std::istringstream lines(smaps);
    std::string line;
    Mapping current;
    bool in_mapping = false;
    while (std::getline(lines, line)) {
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

    std::vector<std::pair<std::uintptr_t, std::size_t>> ranges;
    for (const Mapping& mapping : mappings) {
        if (!mapping.candidate || mapping.own_kb != 0 || mapping.end <= mapping.start) continue;
        if (!ranges.empty() && ranges.back().first + ranges.back().second == mapping.start) {
            ranges.back().second += mapping.end - mapping.start;
        } else {
            ranges.emplace_back(mapping.start, mapping.end - mapping.start);
        }
    }
    return ranges;
}

}  // namespace

StartUpPages StartUpPages::open() {
    StartUpPages pages;
    pages.smaps_ = UniqueFd(::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC));
    return pages;
}

long StartUpPages::release() {
    if (!smaps_) return 0;
    const std::optional<std::string> smaps = read_whole(smaps_.get());
    smaps_.reset();
    if (!smaps) return 0;
    std::vector<std::pair<std::uintptr_t, std::size_t>> ranges;
    try {
        ranges = droppable(*smaps);
    } catch (const std::exception&) {
        return 0;  // a line not as the kernel writes it: drop nothing
    }
    long dropped = 0;
    for (const auto& [start, length] : ranges) {
        if (madvise(reinterpret_cast<void*>(start), length, MADV_DONTNEED) == 0) dropped += static_cast<long>(length);
    }
    return dropped;
}

}  // namespace lumaro::decoder
