// The clock that ends a decoder which waits instead of working: fed samples as /proc would
// give them, one look a second.

#include <gtest/gtest.h>

#include <vector>

#include "pipeline/idle_clock.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using Clock = IdleClock::Clock;

// One second of a decoder's life: what its threads did in it.
struct Second {
    std::chrono::nanoseconds ran{};      // processor time of all threads together
    int threads_waiting = 0;             // threads runnable the whole second without a processor
    std::chrono::nanoseconds paused{};   // paused by the viewer
};

// Idle seconds after each look, from a clean start.
std::vector<double> idle_after(const std::vector<Second>& life) {
    WorkSample sample;
    auto now = Clock::time_point{} + 1h;
    IdleClock clock(sample, now);
    std::vector<double> idle;
    std::vector<std::chrono::nanoseconds> waited(64);
    for (const Second& second : life) {
        now += 1s;
        sample.processor += second.ran;
        sample.paused += second.paused;
        sample.waiting.clear();
        for (int t = 0; t < second.threads_waiting; ++t) {
            waited[t] += 1s;
            sample.waiting.emplace_back(100 + t, waited[t]);
        }
        idle.push_back(std::chrono::duration<double>(clock.look(sample, now)).count());
    }
    return idle;
}

TEST(IdleClock, CountsOnlyWallTimeInWhichNothingWorked) {
    const struct {
        const char* what;
        std::vector<Second> life;
        double idle_at_end;
    } cases[] = {
        {"asleep throughout", std::vector<Second>(10, Second{}), 10},
        {"working throughout", std::vector<Second>(10, Second{1s, 0, 0s}), 0},
        {"starved by a busy machine: waiting is not idleness", std::vector<Second>(10, Second{0s, 1, 0s}), 0},
        {"paused by the viewer", std::vector<Second>(10, Second{0s, 0, 1s}), 0},
        {"a tenth of each second at work", std::vector<Second>(10, Second{100ms, 0, 0s}), 9},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(idle_after(c.life).back(), c.idle_at_end, 1e-6) << c.what;
    }
}

// A decoder taken over by an earlier picture starts 36 threads that are busy for 5 seconds,
// then sleeps: its 170 seconds of waiting for a processor are no credit against the 30 seconds
// of sleep that follow.
TEST(IdleClock, ManyThreadsBusyForAMomentBankNothingForLater) {
    std::vector<Second> life(5, Second{2s, 34, 0s});
    life.resize(35, Second{});
    const std::vector<double> idle = idle_after(life);
    EXPECT_NEAR(idle[4], 0, 1e-6);
    EXPECT_NEAR(idle[34], 30, 1e-6);
    for (std::size_t look = 0; look < idle.size(); ++look) {
        EXPECT_LE(idle[look], static_cast<double>(look + 1)) << "idle time beyond the wall time at look " << look;
    }
}

TEST(IdleClock, AThreadBornBetweenTwoLooksCountsItsWaitingThere) {
    WorkSample sample;
    const auto start = Clock::time_point{} + 1h;
    IdleClock clock(sample, start);
    sample.waiting = {{200, 600ms}};
    EXPECT_EQ(clock.look(sample, start + 1s), 400ms);
    // Its waiting so far was counted once: a second with no more of it is idle.
    EXPECT_EQ(clock.look(sample, start + 2s), 1400ms);
}

}  // namespace
}  // namespace lumaro
