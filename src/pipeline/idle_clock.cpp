/*
 * Adds up the time in which a decoder neither ran, waited for a processor nor was paused. Each
 * look compares running totals with those of the look before, so samples must come from the same
 * decoder in time order.
 */
#include "pipeline/idle_clock.h"

#include <algorithm>

#include "base/proc_files.h"

namespace lumaro {

using std::chrono::nanoseconds;

IdleClock::IdleClock(const WorkSample& first, Clock::time_point now)
    : last_(now), last_processor_(first.processor), last_paused_(first.paused) {
    for (const auto& [tid, waited] : first.waiting) last_waits_[tid] = waited;
}

IdleClock::Clock::duration IdleClock::look(const WorkSample& sample, Clock::time_point now) {
    const Clock::duration wall = now - last_;
    last_ = now;
    nanoseconds work = std::max(sample.processor - last_processor_, nanoseconds{});
    // The highest total is kept: an unreadable sample gives zero, and storing that would count all
    // earlier work again at the next look.
    last_processor_ = std::max(sample.processor, last_processor_);
    std::map<pid_t, nanoseconds> waits;
    for (const auto& [tid, waited] : sample.waiting) {
        const auto before = last_waits_.find(tid);
        // A thread first seen now was born in this interval: all its waiting is in it.
        const nanoseconds earlier = before != last_waits_.end() ? before->second : nanoseconds{};
        work += std::max(waited - earlier, nanoseconds{});
        waits[tid] = waited;
    }
    last_waits_ = std::move(waits);
    const Clock::duration paused = std::max(sample.paused - last_paused_, Clock::duration{});
    last_paused_ = std::max(sample.paused, last_paused_);
    const Clock::duration busy = std::chrono::duration_cast<Clock::duration>(work) + paused;
    // In 100 ms of wall time, 30 running, 20 waiting and 10 paused leave 40 idle. Four threads
    // running 90 each make 360, which adds nothing and carries nothing over.
    if (wall > busy) idle_ += wall - busy;
    return idle_;
}

WorkSample sample_work(pid_t pid, const std::function<std::chrono::steady_clock::duration()>& paused) {
    WorkSample sample;
    sample.processor = proc::processor_time(pid).value_or(nanoseconds{});
    sample.waiting = proc::waiting_for_processor(pid);
    if (paused) sample.paused = paused();
    return sample;
}

}  // namespace lumaro
