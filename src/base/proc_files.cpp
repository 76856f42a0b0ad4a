/*
 * Answers questions about a process or the whole machine by reading the kernel's text files under
 * /proc and picking numbers out of them. The small helpers build a path, read a file whole and
 * find a named line; the public functions turn what they find into bytes, nanoseconds or flags.
 * Each call reads afresh, and only the clock tick rate is kept between calls. A process may end at
 * any moment, so a failed open or read is an ordinary outcome, passed on as an empty result.
 */
#include "base/proc_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace lumaro::proc {

namespace {

// The start of a /proc file: these are small, and read in one go without a stream.
std::optional<std::string> read_small(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text(4096, '\0');
    std::size_t used = 0;
    for (;;) {
        const ssize_t got = read(fd.get(), text.data() + used, text.size() - used);
        // A failed read drops what came before it, so callers get the whole text or nothing.
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
        // The buffer must grow as soon as it is full: a read into no space returns 0, which the
        // loop would take for the end of the file.
        if (used == text.size()) text.resize(text.size() * 2);
    }
    // Cuts off the zero bytes that pad the unused part of the buffer.
    text.resize(used);
    return text;
}

std::string process_path(pid_t pid, const char* file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// The number after "Name:" on a line of a "Name: value kB" file, or nothing.
std::optional<unsigned long long> field(std::string_view text, std::string_view name) {
    for (std::size_t at = 0; at < text.size();) {
        // The last line may lack a newline: find then gives npos, which is clamped to the text's
        // size, and the step past it ends the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        // The colon must follow at once, so that "Mem" does not match a line that begins
        // "MemTotal:".
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            // strtoull skips the blanks before the number and stops at " kB". It needs a
            // terminated string, hence the copy.
            return std::strtoull(std::string(line.substr(name.size() + 1)).c_str(), nullptr, 10);
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Usage> usage(pid_t pid) {
    const auto status = read_small(process_path(pid, "status"));
    if (!status) return std::nullopt;
    const auto anonymous = field(*status, "RssAnon");
    const auto shared = field(*status, "RssShmem");
    const auto threads = field(*status, "Threads");
    // A zombie has no memory lines: it holds nothing any more.
    Usage result;
    // The file counts in units of 1024 bytes: 300 kB anonymous and 20 kB shared give 327,680
    // bytes.
    result.own_bytes = static_cast<std::size_t>((anonymous.value_or(0) + shared.value_or(0)) * 1024);
    result.threads = static_cast<long>(threads.value_or(0));
    return result;
}

std::optional<std::chrono::nanoseconds> processor_time(pid_t pid) {
    const auto stat = read_small(process_path(pid, "stat"));
    if (!stat) return std::nullopt;
    // The name in brackets may hold spaces and brackets of its own: fields start after the last.
    const auto after_name = stat->rfind(')');
    if (after_name == std::string::npos) return std::nullopt;
    const char* at = stat->c_str() + after_name + 1;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int skipped = 3; skipped <= 13; ++skipped) {
        // Starts on the space before field 3; each round moves to the space before the next field,
        // so after eleven rounds it stands before field 14.
        at = std::strchr(at + 1, ' ');
        if (at == nullptr) return std::nullopt;
    }
    char* end = nullptr;
    // strtoull skips the leading space and leaves `end` just behind utime, where the second call
    // picks up stime.
    const unsigned long long user = std::strtoull(at, &end, 10);
    const unsigned long long system = std::strtoull(end, nullptr, 10);
    static const long ticks = sysconf(_SC_CLK_TCK);
    // Ticks times nanoseconds per tick: at 100 ticks a second, 250 user and 50 system ticks give
    // 300 x 10,000,000 ns, or 3 seconds.
    return std::chrono::nanoseconds(static_cast<long long>((user + system) * (1'000'000'000ULL /
                                                                              static_cast<unsigned long long>(ticks))));
}

std::vector<std::pair<pid_t, std::chrono::nanoseconds>> waiting_for_processor(pid_t pid) {
    std::vector<std::pair<pid_t, std::chrono::nanoseconds>> threads;
    const std::string tasks = process_path(pid, "task");
    DIR* folder = opendir(tasks.c_str());
    // A process that is gone gives an empty list, the same as one with no readable thread.
    if (folder == nullptr) return threads;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const auto schedstat = read_small(tasks + "/" + entry->d_name + "/schedstat");
        // A thread can end between the listing and this read; it is left out and the others still
        // count.
        if (!schedstat) continue;
        // "time on a processor" "time waiting for one" "timeslices", in nanoseconds.
        char* end = nullptr;
        // Parsed only to move `end` past the first number; the waiting time is the second.
        std::strtoull(schedstat->c_str(), &end, 10);
        const auto waiting = static_cast<long long>(std::strtoull(end, nullptr, 10));
        threads.emplace_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)),
                             std::chrono::nanoseconds(waiting));
    }
    closedir(folder);
    return threads;
}

namespace {

// Every path starts with an empty string, so an empty `named` has to be ruled out first or it
// would match everything.
bool is_named(std::string_view path, std::string_view named) { return !named.empty() && path.starts_with(named); }

// One line of /proc/<pid>/maps: "start-end perms offset major:minor inode   path".
bool maps_file(std::string_view line, dev_t device, ino_t inode, std::string_view named) {
    std::size_t at = 0;
    // Skips a run of spaces, then takes everything up to the next one; at the end of the line it
    // gives an empty field.
    const auto next_field = [&]() -> std::string_view {
        while (at < line.size() && line[at] == ' ') ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ') ++at;
        return line.substr(start, at - start);
    };
    next_field();  // range
    next_field();  // permissions
    next_field();  // offset
    const std::string device_field(next_field());
    const std::string inode_field(next_field());
    while (at < line.size() && line[at] == ' ') ++at;
    // The path is the whole rest of the line, since it may hold spaces itself. A match by name is
    // enough, whatever the device and inode.
    if (is_named(line.substr(at), named)) return true;
    unsigned int major_number = 0, minor_number = 0;
    // Both device numbers are hexadecimal: "fd:01" is major 253, minor 1. The inode below is
    // decimal.
    if (std::sscanf(device_field.c_str(), "%x:%x", &major_number, &minor_number) != 2) return false;
    return major_number == major(device) && minor_number == minor(device) &&
           std::strtoull(inode_field.c_str(), nullptr, 10) == inode;
}

}  // namespace

std::optional<FileHolds> holds_file(pid_t pid, dev_t device, ino_t inode, std::string_view named) {
    FileHolds holds;
    const std::string descriptors = process_path(pid, "fd");
    DIR* folder = opendir(descriptors.c_str());
    if (folder == nullptr) return std::nullopt;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        struct stat info {};
        // Without AT_SYMLINK_NOFOLLOW the link is followed, so `info` describes the open file and
        // not the entry in the fd folder.
        if (fstatat(dirfd(folder), entry->d_name, &info, 0) == 0 && info.st_dev == device && info.st_ino == inode) {
            holds.descriptor = true;
            break;
        }
        char target[256];
        // readlinkat adds no terminator, so the view is built from the returned length. A target
        // longer than the buffer is cut, which leaves its beginning to compare.
        const ssize_t length = readlinkat(dirfd(folder), entry->d_name, target, sizeof target);
        if (length > 0 && is_named({target, static_cast<std::size_t>(length)}, named)) {
            holds.descriptor = true;
            break;
        }
    }
    closedir(folder);

    // Read even when a descriptor was found, because the answer reports both kinds of hold
    // separately.
    const auto maps = read_small(process_path(pid, "maps"));
    if (!maps) return std::nullopt;
    for (std::size_t at = 0; at < maps->size() && !holds.mapping;) {
        const std::size_t end = std::min(maps->find('\n', at), maps->size());
        holds.mapping = maps_file(std::string_view(*maps).substr(at, end - at), device, inode, named);
        at = end + 1;
    }
    return holds;
}

std::optional<std::size_t> memory_available() {
    const auto meminfo = read_small("/proc/meminfo");
    if (!meminfo) return std::nullopt;
    const auto kb = field(*meminfo, "MemAvailable");
    if (!kb) return std::nullopt;
    return static_cast<std::size_t>(*kb * 1024);
}

std::optional<long> tasks_on_machine() {
    // "0.52 0.58 0.59 2/345 12345": runnable/all tasks in the fourth field.
    const auto loadavg = read_small("/proc/loadavg");
    if (!loadavg) return std::nullopt;
    const auto slash = loadavg->find('/');
    if (slash == std::string::npos) return std::nullopt;
    // strtol stops at the space after the total, so "2/345 12345" gives 345.
    return std::strtol(loadavg->c_str() + slash + 1, nullptr, 10);
}

}  // namespace lumaro::proc
