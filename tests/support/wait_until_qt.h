#pragma once

// wait_until for code that needs Qt's event loop to get on: events are processed between the
// checks.

#include <QTest>

#include "support/wait_until.h"

namespace lumaro::test {

template <class Condition>
bool wait_until_events(Condition&& condition, std::chrono::milliseconds bound = kWaitBound) {
    return wait_until(std::forward<Condition>(condition), bound, [] { QTest::qWait(5); });
}

}  // namespace lumaro::test
