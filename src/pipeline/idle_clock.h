#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace lumaro {

// What a decoder has done so far, as one look at it finds it.
struct WorkSample {
    std::chrono::nanoseconds processor{};  // all its threads' processor time, ended ones included
    // Each live thread's time spent runnable but waiting for a processor.
    std::vector<std::pair<pid_t, std::chrono::nanoseconds>> waiting;
    std::chrono::steady_clock::duration paused{};  // time it has spent paused by the viewer
};

// Time in which a decoder did no work, summed over the intervals between two looks: each
// interval counts only the part of its wall time that the decoder's threads together did not
// spend running or waiting for a processor, nor paused. Work counts in the interval it was
// done in and never beyond it, so that many threads busy for a moment cannot bank time for a
// long wait later: idle time never exceeds the wall time that has passed, and every interval
// in which nothing ran adds all of its wall time.
class IdleClock {
public:
    using Clock = std::chrono::steady_clock;

    IdleClock(const WorkSample& first, Clock::time_point now);
    // Takes one more look; returns the idle time so far.
    Clock::duration look(const WorkSample& sample, Clock::time_point now);

private:
    Clock::time_point last_;
    std::chrono::nanoseconds last_processor_;
    Clock::duration last_paused_;
    std::map<pid_t, std::chrono::nanoseconds> last_waits_;
    Clock::duration idle_{};
};

// One look at a live decoder through /proc; `paused` tells its paused time so far.
WorkSample sample_work(pid_t pid, const std::function<std::chrono::steady_clock::duration()>& paused);

}  // namespace lumaro
