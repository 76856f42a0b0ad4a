#include "pipeline/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "support/wait_until.h"

namespace lumaro {
namespace {

using test::kWaitBound;
using test::wait_until;

bool ready(const std::future<void>& f) { return f.wait_for(kWaitBound) == std::future_status::ready; }

TEST(WorkerPool, OneQueueFirstInFirstOut) {
    std::vector<int> order;
    std::mutex m;
    std::promise<void> done;
    std::future<void> all_ran = done.get_future();
    {
        WorkerPool pool(1);
        for (int i = 0; i < 20; ++i) {
            pool.submit([&, i] {
                std::lock_guard g(m);
                order.push_back(i);
                if (i == 19) done.set_value();
            });
        }
        ASSERT_TRUE(ready(all_ran)) << "the last task never ran";
    }
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

TEST(WorkerPool, TwoTasksRunAtOnce) {
    std::latch both_started(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    WorkerPool pool(2);
    for (int i = 0; i < 2; ++i) {
        pool.submit([&] {
            both_started.count_down();
            released.wait();  // the test releases it, whatever happens
        });
    }
    // With one worker the second task would wait for the first, which waits for the release.
    EXPECT_TRUE(wait_until([&] { return both_started.try_wait(); })) << "the two tasks never ran at once";
    release.set_value();
}

// Decided by events, not by how long a task takes: the running task holds on until the
// queued tasks have been dropped (the destructor has begun), and only then finishes.
TEST(WorkerPool, DestructionDropsTheQueueAndWaitsForRunningWork) {
    std::atomic<int> ran{0};
    std::atomic<bool> running_finished{false};
    std::atomic<bool> saw_the_drop{false};
    std::promise<void> dropped;
    std::future<void> queue_dropped = dropped.get_future();
    std::latch started(1);
    {
        // Owned only by the queued tasks: the last of them destroyed (the queue cleared) sets
        // `dropped`.
        struct Sentinel {
            std::promise<void>* dropped;
            ~Sentinel() { dropped->set_value(); }
        };
        auto sentinel = std::make_shared<Sentinel>(&dropped);
        WorkerPool pool(1);
        pool.submit([&] {
            started.count_down();
            saw_the_drop = queue_dropped.wait_for(kWaitBound) == std::future_status::ready;
            running_finished = true;
        });
        for (int i = 0; i < 1000; ++i) pool.submit([&, sentinel] { ++ran; });
        sentinel.reset();
        ASSERT_TRUE(wait_until([&] { return started.try_wait(); })) << "the first task never ran";
    }
    EXPECT_TRUE(saw_the_drop) << "the queued tasks were not dropped while the running one held on";
    EXPECT_TRUE(running_finished) << "the destructor did not wait for the running task";
    EXPECT_EQ(ran, 0);
}

TEST(WorkerPool, AFailingTaskDoesNotStopTheWorker) {
    std::promise<void> done;
    WorkerPool pool(1);
    pool.submit([] { throw std::runtime_error("boom"); });
    pool.submit([&] { done.set_value(); });
    EXPECT_TRUE(ready(done.get_future()));
}

}  // namespace
}  // namespace lumaro
