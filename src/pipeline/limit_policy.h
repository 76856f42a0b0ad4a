#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lumaro {

// Whose picture a decoder works on: the one the window waits for, or a neighbour prepared in
// the background with what the machine has left.
enum class DecodePriority { window, background };

// The one home of what a decoder may cost. Every figure is derived here from the machine (its
// processors and the memory it has available when the watch looks) and from the picture (the
// pixels its header claims), between floors and ceilings that no valid picture reaches.
namespace limits {

using namespace std::chrono_literals;

// How often every live decoder's memory and threads are looked at while it works.
inline constexpr auto kWatchInterval = 20ms;
// How often a waiting thread looks at its decoder's idle time.
inline constexpr auto kWaitCheckInterval = 100ms;

// A limit that ended a decoder.
enum class Cause { processor_time, idle_time, memory, threads };

struct Overrides {
    std::optional<std::chrono::seconds> processor_time = {};   // one allowance for every picture
    std::optional<std::chrono::seconds> processor_floor = {};  // the allowance before a header
    std::optional<std::chrono::seconds> idle_time = {};
    std::optional<std::size_t> memory_budget = {};  // the family's, in bytes
};
// Figures fixed in place of the derived ones, by the decoder service's owner (tests).
Overrides overrides();

// Processor time for one picture: a floor until its header claims a size, then in proportion to
// the pixels claimed, up to a ceiling.
std::chrono::seconds processor_allowance(std::optional<std::uint64_t> claimed_pixels);
// Past its soft limit, a decoder that ignores SIGXCPU is ended by the watch after this.
inline constexpr auto kProcessorGrace = 1s;
// The kernel's hard limit for a picture's decoder, set before its picture is sent: above any
// allowance a header can earn, since an unprivileged viewer can lower a hard limit but never
// raise it again.
std::chrono::seconds processor_hard_limit();
// Time a decoder may spend neither running nor waiting for a processor (nor paused) while a
// picture is asked of it, and the longest a template may take to introduce itself or fork.
std::chrono::seconds idle_ceiling();

// Memory of their own the live decoders may hold together: most of what the machine has
// available (counting what they hold as available), and never more than a share of all its
// memory, so that the rest of the desktop stays usable.
std::size_t family_budget(std::size_t available, std::size_t family_use);
std::size_t family_budget(std::size_t available, std::size_t family_use, std::size_t physical);
// What one picture may hold while it decodes: the whole budget for the window's picture
// (the background gives way), a background decoder's share for a neighbour's.
std::size_t picture_memory(DecodePriority priority, std::size_t budget);
// What one background decoder may hold of it; the window's decoder may hold the rest.
std::size_t background_share(std::size_t budget);

// Threads one decoder may run: its libraries size their pools by the processors.
long thread_bound();

// The threads a decoder may use for one picture (libvips's, or the row readers' second one):
// two for the window's decoder where the machine has two processors, so that the picture the
// user waits for is reduced while it is read; one for a neighbour's, which only takes what the
// window leaves.
int picture_threads(DecodePriority priority);

// RLIMIT_NPROC for a decoder (counted per user by the kernel, not enforced for root): room for
// its own threads above every task the machine runs now, so that others' growth cannot starve it.
std::uint64_t task_limit(long tasks_on_machine);

// Ceiling on the address space a decoder reserves: only refuses absurd reservations at once.
inline constexpr std::size_t kAddressSpace = std::size_t{64} << 30;

// Whether a claimed picture size is one any reader could produce within the limits.
bool plausible_size(std::int64_t width, std::int64_t height);

// "The decoder needed more than 2560 MB of memory and was stopped", and so on.
std::string describe(Cause cause, std::uint64_t value);

}  // namespace limits
}  // namespace lumaro
