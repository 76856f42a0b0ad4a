#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumaro {

// Where background work is queued. Fire-and-forget: no handle, no result.
class TaskExecutor {
public:
    virtual ~TaskExecutor() = default;
    virtual void submit(std::function<void()> task) = 0;
};

// A fixed set of threads fed by one unbounded first-in, first-out queue.
// Destroying the pool drops what is still queued and waits for the running tasks.
// `on_thread_start`, when given, runs first on each thread (to prepare what its tasks use).
class WorkerPool final : public TaskExecutor {
public:
    explicit WorkerPool(std::size_t threads, std::function<void()> on_thread_start = {});
    ~WorkerPool() override;

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> task) override;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace lumaro
