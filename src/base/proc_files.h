#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaro::proc {

// What a process holds of its own: anonymous and shared-memory pages it has touched (not the
// pages of files it maps: those are the page cache's, and go when memory is short), and how
// many threads it runs.
struct Usage {
    std::size_t own_bytes = 0;
    long threads = 0;
};

// Each is empty when the process is gone or the kernel does not say.
std::optional<Usage> usage(pid_t pid);
// Processor time of all its threads together.
std::optional<std::chrono::nanoseconds> processor_time(pid_t pid);
// For each live thread, the time it has spent runnable but waiting for a processor: a thread
// starved by a busy machine gains it, one that sleeps or is stopped does not.
std::vector<std::pair<pid_t, std::chrono::nanoseconds>> waiting_for_processor(pid_t pid);

// What a process holds of a file: a descriptor, or a mapping of any kind (shared or private,
// writable or not, touched or not: each keeps the file's pages alive). A file is the one with
// this device and inode, or any whose path as /proc shows it starts with `named` (a memory
// file's "/memfd:NAME"), so that files long since closed by everyone else are found too.
struct FileHolds {
    bool descriptor = false;
    bool mapping = false;
    explicit operator bool() const { return descriptor || mapping; }
};
// Nothing when the process's descriptors or mappings cannot be read. Descriptors are looked at
// first: once a process has none, it cannot map the file again, so a mapping made meanwhile is
// still seen.
std::optional<FileHolds> holds_file(pid_t pid, dev_t device, ino_t inode, std::string_view named = {});

// The machine's memory available for new work without swapping (MemAvailable).
std::optional<std::size_t> memory_available();
// Every task (thread) on the machine.
std::optional<long> tasks_on_machine();

}  // namespace lumaro::proc
