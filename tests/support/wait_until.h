#pragma once

// Every wait in a test has a bound: a fault that would make a test hang fails it instead, with
// a message that says what never happened. The bound is generous (a loaded machine, a
// sanitizer); a result never depends on how long something took within it.

#include <chrono>
#include <thread>
#include <utility>

namespace lumaro::test {

inline constexpr std::chrono::milliseconds kWaitBound{30000};

// Checks `condition` until it holds or `bound` has passed, and gives whether it held. Between
// checks runs `between` (processing a Qt event queue, say), or sleeps a millisecond when none
// is given. The condition is checked once more after the bound, so that a condition that came
// true during the last pause still counts.
template <class Condition, class Between>
bool wait_until(Condition&& condition, std::chrono::milliseconds bound, Between&& between) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(condition());
        between();
    }
}

template <class Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds bound = kWaitBound) {
    return wait_until(std::forward<Condition>(condition), bound,
                      [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
}

}  // namespace lumaro::test
