/*
 * Keeps a map of decoder pids and runs one thread that samples their memory, threads and processor
 * time and kills those over a limit. Owners add a pid, mark when its picture begins and remove the
 * pid, which hands back the cause if the watch ended it. The map, pause count and flags share one
 * mutex, while the slower readings of processes are taken without it. Signals go out with the
 * mutex held, so a pid cannot be unregistered between the lookup and the kill.
 */
#include "pipeline/decoder_family.h"

#include <signal.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "base/proc_files.h"

namespace lumaro {

using Clock = std::chrono::steady_clock;

// The flag is set under the mutex, so the watch cannot miss it between testing its condition and
// going to sleep. The join comes after the lock is released, because the watch needs the mutex to
// see the flag.
DecoderFamily::~DecoderFamily() {
    {
        std::lock_guard guard(mutex_);
        for (auto& [pid, member] : members_) {
            if (!member.killed) kill(pid, SIGKILL);
        }
        ending_ = true;
    }
    wake_.notify_all();
    if (watch_.joinable()) watch_.join();
}

bool DecoderFamily::add(pid_t pid, DecodePriority priority) {
    std::lock_guard guard(mutex_);
    Member member;
    member.priority = priority;
    // stop_all() sets this flag under the same mutex that covers its kills, so a decoder forked
    // around that moment is either in the map already or is killed here.
    if (stopping_) {
        member.killed = true;
        kill(pid, SIGKILL);
    }
    members_[pid] = member;
    if (priority == DecodePriority::background && pauses_ > 0) kill(pid, SIGSTOP);
    if (!watch_.joinable()) watch_ = std::thread([this] { watch(); });
    wake_.notify_all();
    return !member.killed;
}

// Empty for an unknown pid, and also for a decoder killed by stop_all() or add(), since only
// kill_member() stores a cause.
std::optional<WatchStop> DecoderFamily::remove(pid_t pid) {
    std::lock_guard guard(mutex_);
    const auto it = members_.find(pid);
    if (it == members_.end()) return std::nullopt;
    const auto stop = it->second.stop;
    members_.erase(it);
    return stop;
}

void DecoderFamily::begin_picture(pid_t pid, std::chrono::seconds allowance) {
    std::lock_guard guard(mutex_);
    if (const auto it = members_.find(pid); it != members_.end()) {
        it->second.working = true;
        it->second.allowance = allowance;
    }
}

// Must be called without the mutex, which family_use() takes itself and which is not recursive.
std::size_t DecoderFamily::picture_memory_now(DecodePriority priority) const {
    const std::optional<std::size_t> available = proc::memory_available();
    if (!available) return 0;  // not known: the watch alone holds it
    return limits::picture_memory(priority, limits::family_budget(*available, family_use()));
}

// The caller holds the mutex.
void DecoderFamily::signal_background(int signal) {
    for (const auto& [pid, member] : members_) {
        if (member.priority == DecodePriority::background && !member.killed) kill(pid, signal);
    }
}

void DecoderFamily::pause_background() {
    std::lock_guard guard(mutex_);
    // Pauses nest, and only the outermost one sends signals: with two overlapping windows the
    // count goes 0, 1, 2, 1, 0, with SIGSTOP at the first step and SIGCONT at the last. Each call
    // therefore needs exactly one matching resume_background().
    if (pauses_++ == 0) {
        paused_since_ = Clock::now();
        signal_background(SIGSTOP);
    }
}

void DecoderFamily::resume_background() {
    std::lock_guard guard(mutex_);
    if (--pauses_ == 0) {
        paused_before_ += Clock::now() - paused_since_;
        signal_background(SIGCONT);
    }
}

Clock::duration DecoderFamily::paused_total() const {
    std::lock_guard guard(mutex_);
    // The open pause is counted up to now: 3 s of finished pauses and one begun 2 s ago give 5 s.
    return paused_before_ + (pauses_ > 0 ? Clock::now() - paused_since_ : Clock::duration{});
}

void DecoderFamily::stop_all() {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    for (auto& [pid, member] : members_) {
        member.killed = true;
        kill(pid, SIGKILL);
    }
}

void DecoderFamily::allow_again() {
    std::lock_guard guard(mutex_);
    stopping_ = false;
}

bool DecoderFamily::stopping() const {
    std::lock_guard guard(mutex_);
    return stopping_;
}

std::size_t DecoderFamily::family_use() const {
    std::vector<pid_t> pids;
    {
        // Only the pids are copied under the lock, so reading their usage does not hold up add()
        // and remove(). A decoder that is gone by then adds nothing.
        std::lock_guard guard(mutex_);
        for (const auto& [pid, member] : members_) pids.push_back(pid);
    }
    std::size_t total = 0;
    for (pid_t pid : pids) {
        if (const auto usage = proc::usage(pid)) total += usage->own_bytes;
    }
    return total;
}

// The caller holds the mutex. The first cause stands: a decoder already killed keeps what was
// stored, even when one round finds two limits broken.
void DecoderFamily::kill_member(pid_t pid, Member& member, WatchStop stop) {
    if (member.killed) return;
    member.stop = stop;
    member.killed = true;
    kill(pid, SIGKILL);
}

void DecoderFamily::watch() {
    // A copy of what the checks need from a member, so that they can run while the map changes.
    struct Seen {
        pid_t pid;
        DecodePriority priority;
        bool working;
        std::chrono::seconds allowance;
        proc::Usage usage;
        std::optional<std::chrono::nanoseconds> processor;
    };
    const long thread_bound = limits::thread_bound();
    for (;;) {
        std::vector<Seen> seen;
        {
            std::unique_lock lock(mutex_);
            // With no members the thread sleeps here without a timeout, until add() or the
            // destructor wakes it.
            wake_.wait(lock, [this] { return !members_.empty() || ending_; });
            if (ending_) return;
            for (const auto& [pid, member] : members_) {
                if (member.killed) continue;
                seen.push_back({pid, member.priority, member.working, member.allowance, {}, {}});
            }
        }
        // Read outside the lock. A decoder reaped meanwhile is found gone below, before any
        // decision about it is carried out.
        std::size_t family_use = 0;
        for (auto& s : seen) {
            // A failed reading counts as no memory and no threads, so it cannot put a decoder over
            // a limit.
            s.usage = proc::usage(s.pid).value_or(proc::Usage{});
            if (s.working) s.processor = proc::processor_time(s.pid);
            family_use += s.usage.own_bytes;
        }
        // Without a reading of the machine's memory the budget is not known: no decoder is
        // ended for memory until there is one (a budget of nothing would end them all).
        const std::optional<std::size_t> available = proc::memory_available();
        const std::size_t budget = available ? limits::family_budget(*available, family_use)
                                             : std::numeric_limits<std::size_t>::max();
        const std::size_t background_share = limits::background_share(budget);

        std::vector<std::pair<pid_t, WatchStop>> stops;
        std::size_t background_use = 0;
        for (const auto& s : seen) {
            // The tests run in order and give a decoder at most one stop here. Only background
            // decoders that pass them all count towards background_use, because the memory of the
            // others is about to be freed.
            if (s.usage.threads > thread_bound) {
                stops.push_back(
                    {s.pid, {limits::Cause::threads, static_cast<std::uint64_t>(thread_bound)}});
            } else if (s.working && s.processor &&
                       *s.processor > s.allowance + limits::kProcessorGrace) {
                // The zero is a placeholder: the allowance is filled in from the member once the
                // lock is held again.
                stops.push_back(
                    {s.pid, {limits::Cause::processor_time, static_cast<std::uint64_t>(0)}});
            } else if (s.priority == DecodePriority::background &&
                       s.usage.own_bytes > background_share) {
                // Shifting by 20 turns bytes into the MB that WatchStop reports: 536870912 becomes
                // 512.
                stops.push_back({s.pid, {limits::Cause::memory, background_share >> 20}});
            } else if (s.priority == DecodePriority::background) {
                background_use += s.usage.own_bytes;
            }
        }
        // Over the family's budget: the background gives way first, the largest holder first;
        // a paused decoder holding memory past the budget is ended, not kept paused.
        std::vector<const Seen*> background;
        for (const auto& s : seen) {
            if (s.priority == DecodePriority::background) background.push_back(&s);
        }
        std::sort(background.begin(), background.end(), [](const Seen* a, const Seen* b) {
            return a->usage.own_bytes > b->usage.own_bytes;
        });
        std::size_t use = family_use;
        for (const Seen* s : background) {
            // Say the budget is 1000 MB, a window decoder holds 700, and two background ones hold
            // 300 and 200, each within its share. Use is 1200, so the one with 300 is ended, use
            // falls to 900 and the loop stops with background_use at 200.
            if (use <= budget) break;
            const bool already = std::any_of(stops.begin(), stops.end(),
                                             [&](const auto& p) { return p.first == s->pid; });
            // A decoder already due to be stopped was left out of background_use, so only the
            // running total drops for it.
            if (!already) {
                stops.push_back({s->pid, {limits::Cause::memory, background_share >> 20}});
                background_use -= std::min(background_use, s->usage.own_bytes);
            }
            use -= std::min(use, s->usage.own_bytes);
        }
        // What the surviving background leaves of the budget, 800 MB in the example above. The min
        // keeps the unsigned subtraction from wrapping round. Each window decoder is measured
        // against this whole figure by itself, not together with other window decoders.
        const std::size_t window_share = budget - std::min(budget, background_use);
        for (const auto& s : seen) {
            if (s.priority == DecodePriority::window && s.usage.own_bytes > window_share) {
                stops.push_back({s.pid, {limits::Cause::memory, window_share >> 20}});
            }
        }

        if (!stops.empty()) {
            std::lock_guard guard(mutex_);
            for (const auto& [pid, stop] : stops) {
                // Still registered, so not reaped: the pid is still this decoder's.
                if (const auto it = members_.find(pid); it != members_.end()) {
                    WatchStop told = stop;
                    if (told.cause == limits::Cause::processor_time) {
                        told.value = static_cast<std::uint64_t>(it->second.allowance.count());
                    }
                    kill_member(pid, it->second, told);
                }
            }
        }
        std::unique_lock lock(mutex_);
        // The condition looks only at the ending flag, so the notification from add() does not cut
        // the interval short: a new decoder is first read in the next round.
        if (wake_.wait_for(lock, limits::kWatchInterval, [this] { return ending_; })) return;
    }
}

}  // namespace lumaro
