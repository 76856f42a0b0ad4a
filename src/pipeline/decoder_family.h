#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "pipeline/limit_policy.h"

namespace lumaro {

// Why the watch ended a decoder, with the figure of the limit it went over.
struct WatchStop {
    limits::Cause cause;
    std::uint64_t value;  // seconds, MB or threads
};

// Every live decoder of the viewer, each forked for one picture, and the watch over them: every
// watch interval, whatever a decoder is doing (working or paused), its own memory (shared
// memory included) and its threads are read, and one that goes over its share is killed, with
// the cause kept for its owner to report. Its processor time is watched too: past its soft
// limit by the grace, it is killed even if it ignores SIGXCPU.
//
// A pid is signalled only while registered, and owners unregister before their template reaps
// it, so a signal never reaches a process that has taken the pid of a reaped decoder.
class DecoderFamily {
  public:
    DecoderFamily() = default;
    // Kills every member and joins the watch.
    ~DecoderFamily();
    DecoderFamily(const DecoderFamily&) = delete;
    DecoderFamily& operator=(const DecoderFamily&) = delete;

    // Watches a decoder from now on; false (and the decoder killed) while the viewer is closing.
    bool add(pid_t pid, DecodePriority priority);
    // Stops watching it; tells whether the watch ended it, and why.
    std::optional<WatchStop> remove(pid_t pid);

    // Its picture is asked of it: the processor time it may use (its soft limit). Called again
    // when the allowance grows.
    void begin_picture(pid_t pid, std::chrono::seconds allowance);
    // What one picture of a decoder of this priority may hold, from the machine's memory now.
    std::size_t picture_memory_now(DecodePriority priority) const;

    // Pausing: while the window waits for a picture, the background decoders are stopped.
    // A background decoder started meanwhile starts paused.
    void pause_background();
    void resume_background();
    // The time background decoders have spent paused, all pauses together.
    std::chrono::steady_clock::duration paused_total() const;

    // Kills every decoder, and refuses new ones until allowed again (the end of the program).
    void stop_all();
    void allow_again();
    bool stopping() const;

    // What the live decoders hold together now (for tests and benchmarks).
    std::size_t family_use() const;

  private:
    struct Member {
        DecodePriority priority = DecodePriority::window;
        bool working = false;
        std::chrono::seconds allowance{};
        std::optional<WatchStop> stop;
        bool killed = false;
    };

    void watch();
    void kill_member(pid_t pid, Member& member, WatchStop stop);
    void signal_background(int signal);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<pid_t, Member> members_;
    bool stopping_ = false;
    int pauses_ = 0;
    std::chrono::steady_clock::duration paused_before_{};
    std::chrono::steady_clock::time_point paused_since_{};
    bool ending_ = false;  // the watch is to end
    std::thread watch_;    // started with the first member
};

}  // namespace lumaro
