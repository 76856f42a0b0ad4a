/*
 * Threads loop in run(), asleep until submit() queues a task or the destructor raises the stop
 * flag. The mutex guards queue and flag, while tasks run unlocked and may therefore submit more
 * work.
 */
#include "pipeline/worker_pool.h"

namespace lumaro {

WorkerPool::WorkerPool(std::size_t threads, std::function<void()> on_thread_start) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, on_thread_start] {
            if (on_thread_start) on_thread_start();
            run();
        });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    // A std::thread destroyed while joinable ends the program, so each is joined; a task must not
    // destroy its own pool.
    for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard guard(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(mutex_);
            wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            // Tested before the queue, so a task submitted during shutdown is not started.
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // A task is background work nobody waits for; what escapes it must not end the thread.
        try {
            task();
        } catch (...) {
        }
    }
}

}  // namespace lumaro
