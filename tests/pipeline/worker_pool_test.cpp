#include "pipeline/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <numeric>
#include <stdexcept>

namespace lumaro {
namespace {

TEST(WorkerPool, OneQueueFirstInFirstOut) {
    std::vector<int> order;
    std::mutex m;
    std::promise<void> done;
    {
        WorkerPool pool(1);
        for (int i = 0; i < 20; ++i) {
            pool.submit([&, i] {
                std::lock_guard g(m);
                order.push_back(i);
                if (i == 19) done.set_value();
            });
        }
        done.get_future().wait();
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
            released.wait();
        });
    }
    both_started.wait();  // would hang with a single worker
    release.set_value();
}

TEST(WorkerPool, DestructionDropsTheQueueAndWaitsForRunningWork) {
    std::atomic<int> ran{0};
    std::atomic<bool> running_finished{false};
    std::latch started(1);
    {
        WorkerPool pool(1);
        pool.submit([&] {
            started.count_down();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            running_finished = true;
        });
        for (int i = 0; i < 1000; ++i) pool.submit([&] { ++ran; });
        started.wait();
    }
    EXPECT_TRUE(running_finished);
    EXPECT_EQ(ran, 0);
}

TEST(WorkerPool, AFailingTaskDoesNotStopTheWorker) {
    std::promise<void> done;
    WorkerPool pool(1);
    pool.submit([] { throw std::runtime_error("boom"); });
    pool.submit([&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace lumaro
