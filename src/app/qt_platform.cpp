#include <QFile>
#include <QFileDialog>
#include <QTimer>

#include <unordered_map>

#include "app/platform.h"

namespace lumaro {

namespace {

class QtTimerService final : public TimerService {
public:
    TimerId start_one_shot(std::chrono::milliseconds delay,
                           std::function<void()> callback) override {
        const TimerId id = ++last_id_;
        auto* timer = new QTimer;
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, [this, id, callback = std::move(callback)] {
            // Forget the handle before the callback runs, so a cancel from inside it (or
            // later) finds nothing; the timer object itself goes once its signal is done.
            if (auto it = timers_.find(id); it != timers_.end()) {
                it->second->deleteLater();
                timers_.erase(it);
            }
            callback();
        });
        timers_.emplace(id, timer);
        timer->start(delay);
        return id;
    }

    void cancel(TimerId id) override {
        if (auto it = timers_.find(id); it != timers_.end()) {
            delete it->second;
            timers_.erase(it);
        }
    }

    ~QtTimerService() override {
        for (auto& [id, timer] : timers_) delete timer;
    }

private:
    TimerId last_id_ = 0;
    std::unordered_map<TimerId, QTimer*> timers_;
};

class QtFolderChooser final : public FolderChooser {
public:
    std::optional<std::filesystem::path> choose_folder(QWidget* parent) override {
        const QString folder = QFileDialog::getExistingDirectory(parent);
        if (folder.isEmpty()) return std::nullopt;
        return std::filesystem::path(QFile::encodeName(folder).toStdString());
    }
};

}  // namespace

std::unique_ptr<TimerService> make_qt_timer_service() { return std::make_unique<QtTimerService>(); }

std::unique_ptr<FolderChooser> make_qt_folder_chooser() {
    return std::make_unique<QtFolderChooser>();
}

}  // namespace lumaro
