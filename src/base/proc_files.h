#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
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

// Whether one of the process's open descriptors is the file with this device and inode;
// nothing when its descriptors cannot be listed.
std::optional<bool> holds_file(pid_t pid, dev_t device, ino_t inode);

// The machine's memory available for new work without swapping (MemAvailable).
std::optional<std::size_t> memory_available();
// Every task (thread) on the machine.
std::optional<long> tasks_on_machine();

}  // namespace lumaro::proc
