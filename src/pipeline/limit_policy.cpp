#include "pipeline/limit_policy.h"

#include <unistd.h>

#include <algorithm>

#include "pipeline/decoder_service.h"
#include "wire/protocol.h"

namespace lumaro::limits {

namespace {

// Processor time: a floor for any file, whatever it claims; per megapixel its header claims,
// twice what the slowest format needs on a busy machine (a 17,000 x 17,000 AVIF: 21.7 s with
// the test suite running beside it, 75 ms per megapixel); and a ceiling, since the window
// waits for its own picture: a claim of gigapixels (a 1.4 KB JPEG of 64,250 x 64,250 in the
// shared corpus) cannot hold it longer than this.
constexpr auto kProcessorFloor = 10s;
constexpr auto kProcessorPerMegapixel = 150ms;
constexpr auto kProcessorCeiling = 60s;

// Time without work: only a decoder that waits instead of working reaches it.
constexpr auto kIdleCeiling = 30s;

// Memory: 80% of what is available, the rest left to everything else on the machine so that a
// decode never pushes it into swap; a background decoder takes at most a quarter of that, so
// the window's decoder always has at least half.
constexpr double kFamilyFraction = 0.8;
// Half of the machine's memory at most, whatever is free: a decoder that fills what is free
// leaves the desktop to the kernel's reclaim, and a browser or editor paging in again.
constexpr double kPhysicalFraction = 0.5;
constexpr double kBackgroundFraction = 0.25;

// Threads: libvips's worker and GLib's helpers, libheif's tile threads, and the pools that
// dav1d, aom, libgomp (ImageMagick) and OpenJPEG size by the processors.
constexpr long kThreadsFixed = 32;
constexpr long kThreadsPerProcessor = 4;

long processors() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 1;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Overrides overrides() {
    const DecoderService* service = DecoderService::current_or_null();
    return service != nullptr ? service->limits() : Overrides{};
}

std::chrono::seconds processor_allowance(std::optional<std::uint64_t> claimed_pixels) {
    const Overrides fixed = overrides();
    if (fixed.processor_time) return *fixed.processor_time;
    const std::chrono::seconds floor = fixed.processor_floor.value_or(kProcessorFloor);
    if (!claimed_pixels) return floor;
    const auto per_pixels = std::chrono::duration_cast<std::chrono::seconds>(
        kProcessorPerMegapixel * (static_cast<double>(*claimed_pixels) / 1e6) + 999ms);
    return std::clamp(per_pixels, floor, std::chrono::seconds(kProcessorCeiling));
}

std::chrono::seconds processor_hard_limit() {
    return std::max(processor_allowance(std::nullopt), std::chrono::seconds(kProcessorCeiling)) +
           std::chrono::duration_cast<std::chrono::seconds>(kProcessorGrace);
}

std::chrono::seconds idle_ceiling() { return overrides().idle_time.value_or(kIdleCeiling); }

std::size_t family_budget(std::size_t available, std::size_t family_use, std::size_t physical) {
    auto derived =
        static_cast<std::size_t>(kFamilyFraction * static_cast<double>(available + family_use));
    if (physical > 0)
        derived = std::min(
            derived, static_cast<std::size_t>(kPhysicalFraction * static_cast<double>(physical)));
    const auto fixed = overrides().memory_budget;
    return fixed ? std::min(*fixed, derived) : derived;
}

std::size_t family_budget(std::size_t available, std::size_t family_use) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    const std::size_t physical =
        pages > 0 && page_size > 0
            ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size)
            : 0;
    return family_budget(available, family_use, physical);
}

std::size_t picture_memory(DecodePriority priority, std::size_t budget) {
    return priority == DecodePriority::window ? budget : background_share(budget);
}

std::size_t background_share(std::size_t budget) {
    return static_cast<std::size_t>(kBackgroundFraction * static_cast<double>(budget));
}

long thread_bound() { return kThreadsFixed + kThreadsPerProcessor * processors(); }

int picture_threads(DecodePriority priority) {
    return priority == DecodePriority::window && processors() >= 2 ? 2 : 1;
}

std::uint64_t task_limit(long tasks_on_machine) {
    return static_cast<std::uint64_t>(std::max(tasks_on_machine, 0L) + 2 * thread_bound());
}

bool plausible_size(std::int64_t width, std::int64_t height) {
    // The wire's own bound; the ceiling it is derived from is checked against it below.
    static_assert(decoder::kMaxPixels == 330e6 * std::chrono::seconds(kProcessorCeiling).count());
    return decoder::plausible_size(width, height);
}

std::string describe(Cause cause, std::uint64_t value) {
    switch (cause) {
        case Cause::processor_time:
            return "The decoder needed more than " + plural(value, "second", "seconds") +
                   " of processor time and was stopped";
        case Cause::idle_time:
            return "The decoder waited more than " + plural(value, "second", "seconds") +
                   " without working and was stopped";
        case Cause::memory:
            return "The decoder needed more than " + std::to_string(value) +
                   " MB of memory and was stopped";
        case Cause::threads:
            return "The decoder started more than " + std::to_string(value) +
                   " threads and was stopped";
    }
    return "The decoder was stopped";
}

}  // namespace lumaro::limits
