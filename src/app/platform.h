#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace lumaro {

class TaskExecutor;

using TimerId = std::uint64_t;

// One-shot timers on the event loop. Handles are never reused during a run, and
// cancelling a timer that has fired (or was cancelled) does nothing.
class TimerService {
public:
    virtual ~TimerService() = default;
    virtual TimerId start_one_shot(std::chrono::milliseconds delay,
                                   std::function<void()> callback) = 0;
    virtual void cancel(TimerId id) = 0;
};

class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    // The folder the user picked, or nothing when the dialog was cancelled.
    virtual std::optional<std::filesystem::path> choose_folder(QWidget* parent) = 0;
};

// What the viewer reaches outside itself; members left empty get the real ones.
struct Platform {
    std::unique_ptr<FolderChooser> chooser;
    std::unique_ptr<TimerService> timers;
    std::unique_ptr<TaskExecutor> executor;
};

// Qt's timers, never firing before their time as `clock` tells it (the monotonic clock unless a
// test gives another).
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
std::unique_ptr<TimerService> make_qt_timer_service(MonotonicClock clock = {});
std::unique_ptr<FolderChooser> make_qt_folder_chooser();

}  // namespace lumaro
