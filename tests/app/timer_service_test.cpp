// The program's one-shot timers on Qt's event loop: a slideshow tick or the refit after a resize
// never comes before its time, and a timer that had to wait out the rest of its time is still
// cancelled by the handle it was given.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <map>
#include <span>

#include "app/platform.h"
#include "support/wait_until_qt.h"

namespace lumaro::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The refit's wait after a resize and the five slideshow delays. Qt's coarse timers move a wake
// by up to 5 % of the delay to a round fraction of the second (whole and half seconds first),
// so how early one comes depends on its delay: each is tried by the real clock.
const std::chrono::milliseconds kDelays[] = {100ms, 2000ms, 3000ms, 4000ms, 5000ms, 6000ms};

// Arms every delay at once on `timers` and gives, for each, the time until its callback ran,
// as `clock` measures it. Qt's event loop runs until the last callback has, at most 20 s; the
// caller finds out from what is missing.
std::map<long long, Clock::duration> run_all(TimerService& timers, const MonotonicClock& clock,
                                             std::span<const std::chrono::milliseconds> delays) {
    std::map<long long, Clock::duration> elapsed;
    QEventLoop loop;
    for (const auto delay : delays) {
        const Clock::time_point armed = clock();
        timers.start_one_shot(
            delay, [&elapsed, &clock, &loop, delay, armed, count = delays.size()] {
                EXPECT_FALSE(elapsed.contains(delay.count())) << delay.count() << " ms ran twice";
                elapsed[delay.count()] = clock() - armed;
                if (elapsed.size() == count) loop.quit();
            });
    }
    QTimer::singleShot(20s, &loop, &QEventLoop::quit);
    loop.exec();
    return elapsed;
}

// Qt's default timers may come up to 5 % early; a slideshow whose ticks each came a little
// early reads as hurried. Each timer is measured against the monotonic clock.
TEST(TimerService, NoTimerFiresBeforeItsDelay) {
    const MonotonicClock monotonic = [] { return Clock::now(); };
    auto timers = make_qt_timer_service(monotonic);
    const auto elapsed = run_all(*timers, monotonic, kDelays);
    ASSERT_EQ(elapsed.size(), std::size(kDelays));
    for (const auto delay : kDelays) {
        EXPECT_GE(elapsed.at(delay.count()), delay)
            << delay.count() << " ms came early by "
            << std::chrono::duration<double, std::milli>(delay - elapsed.at(delay.count())).count()
            << " ms";
    }
}

// What a timer that comes early looks like, every time: a clock that runs at 95 % of the real
// one. Each timer wakes before its time by this clock, and waits out the rest. The clock makes
// every delay early by the same share, so tenths of the slideshow's delays show it as well.
TEST(TimerService, ATimerThatWakesEarlyWaitsOutTheRest) {
    const std::chrono::milliseconds delays[] = {100ms, 200ms, 300ms, 400ms, 500ms, 600ms};
    const Clock::time_point start = Clock::now();
    const MonotonicClock slow = [start] { return start + (Clock::now() - start) * 19 / 20; };
    auto timers = make_qt_timer_service(slow);
    const auto elapsed = run_all(*timers, slow, delays);
    ASSERT_EQ(elapsed.size(), std::size(delays));
    for (const auto delay : delays) {
        EXPECT_GE(elapsed.at(delay.count()), delay) << delay.count() << " ms";
    }
}

// A timer that woke early and waits out the rest keeps its handle: cancelling it then still
// ends it. A later timer shows it: Qt fires timers in the order of their time, and the
// cancelled one was due first.
TEST(TimerService, ATimerWaitingOutTheRestIsCancelledByItsHandle) {
    Clock::duration lag{};
    int reads = 0;
    const MonotonicClock lagging = [&] {
        ++reads;
        return Clock::now() - lag;
    };
    auto timers = make_qt_timer_service(lagging);

    bool cancelled_ran = false;
    const TimerId early = timers->start_one_shot(50ms, [&] { cancelled_ran = true; });
    lag = 30ms;  // it wakes after 50 ms by Qt's clock, 20 ms by this one
    ASSERT_TRUE(wait_until_events([&] { return reads >= 2; })) << "the timer never woke";
    ASSERT_FALSE(cancelled_ran) << "it ran 30 ms early";
    timers->cancel(early);

    bool later_ran = false;
    timers->start_one_shot(60ms, [&] { later_ran = true; });
    ASSERT_TRUE(wait_until_events([&] { return later_ran; }));
    EXPECT_FALSE(cancelled_ran);
}

}  // namespace
}  // namespace lumaro::test
