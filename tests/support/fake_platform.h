#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>

#include "app/platform.h"
#include "pipeline/worker_pool.h"

namespace lumaro::test {

// Timers on a clock the test moves by hand.
class FakeTimers final : public TimerService {
  public:
    TimerId start_one_shot(std::chrono::milliseconds delay,
                           std::function<void()> callback) override {
        const TimerId id = ++last_id_;
        pending_.emplace(id, Pending{now_ + delay.count(), std::move(callback)});
        if (on_armed) on_armed(delay);
        return id;
    }
    void cancel(TimerId id) override { pending_.erase(id); }

    // Moves the clock on, firing every timer that falls due on the way, in time order. A timer
    // that keeps arming another already due would never let the clock reach `until`: past
    // kMostFirings at once the test fails instead of hanging.
    static constexpr int kMostFirings = 100000;
    void advance(long long ms) {
        const long long until = now_ + ms;
        for (int fired = 0;; ++fired) {
            if (fired == kMostFirings) {
                ADD_FAILURE() << kMostFirings << " timers fell due within " << ms
                              << " ms: one keeps re-arming";
                break;
            }
            auto next = pending_.end();
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->second.due <= until &&
                    (next == pending_.end() || it->second.due < next->second.due)) {
                    next = it;
                }
            }
            if (next == pending_.end()) break;
            now_ = next->second.due;
            auto callback = std::move(next->second.callback);
            pending_.erase(next);
            fired_at.push_back(now_);
            callback();
        }
        now_ = until;
    }

    std::size_t pending() const { return pending_.size(); }
    std::optional<long long> next_due() const {
        std::optional<long long> due;
        for (const auto& [id, p] : pending_)
            if (!due || p.due < *due) due = p.due;
        return due;
    }
    long long now() const { return now_; }

    std::vector<long long> fired_at;
    // Told of every timer armed, as it is.
    std::function<void(std::chrono::milliseconds)> on_armed;

  private:
    struct Pending {
        long long due;
        std::function<void()> callback;
    };
    long long now_ = 0;
    TimerId last_id_ = 0;
    std::map<TimerId, Pending> pending_;
};

// Answers the folder dialog without showing it.
class FakeChooser final : public FolderChooser {
  public:
    std::optional<std::filesystem::path> choose_folder(QWidget*) override {
        ++asked;
        return answer;
    }
    std::optional<std::filesystem::path> answer;
    int asked = 0;
};

// Keeps queued tasks until the test runs them.
class ManualExecutor final : public TaskExecutor {
  public:
    void submit(std::function<void()> task) override {
        ++submitted;
        tasks_.push_back(std::move(task));
    }
    // Runs the queue until it is empty, new tasks included; a task that keeps queueing
    // another fails the test past kMostTasks instead of hanging it.
    static constexpr int kMostTasks = 100000;
    void run_all() {
        for (int ran = 0; !tasks_.empty(); ++ran) {
            if (ran == kMostTasks) {
                ADD_FAILURE() << kMostTasks << " tasks ran and more are queued: one keeps queueing";
                return;
            }
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            task();
        }
    }
    std::size_t queued() const { return tasks_.size(); }
    int submitted = 0;

  private:
    std::deque<std::function<void()>> tasks_;
};

}  // namespace lumaro::test
