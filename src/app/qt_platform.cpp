#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "app/input_grab.h"
#include "app/platform.h"

namespace lumaro {

namespace {

class QtTimerService final : public TimerService {
public:
    explicit QtTimerService(MonotonicClock clock) : clock_(std::move(clock)) {
        if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    }

    // A timer fires at its time or later, never sooner: Qt's default (coarse) timers may come
    // up to 5 % early, which the user sees as a slideshow that hurries. A precise timer keeps
    // to the millisecond, and whatever still comes early by the monotonic clock (Qt's clock in
    // whole milliseconds, a clock of a test) waits out the rest on the same QTimer, so the
    // handle given out stays the one that cancels it.
    TimerId start_one_shot(std::chrono::milliseconds delay,
                           std::function<void()> callback) override {
        const TimerId id = ++last_id_;
        auto* timer = new QTimer;
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, [this, id] { fired(id); });
        timers_.emplace(id, Pending{timer, clock_() + delay, std::move(callback)});
        timer->start(delay);
        return id;
    }

    void cancel(TimerId id) override {
        if (auto it = timers_.find(id); it != timers_.end()) {
            delete it->second.timer;
            timers_.erase(it);
        }
    }

    ~QtTimerService() override {
        for (auto& [id, pending] : timers_) delete pending.timer;
    }

private:
    struct Pending {
        QTimer* timer;
        std::chrono::steady_clock::time_point due;
        std::function<void()> callback;
    };

    void fired(TimerId id) {
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        const auto now = clock_();
        if (now < it->second.due) {
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(it->second.due - now);
            it->second.timer->start(std::max(rest, std::chrono::milliseconds(1)));
            return;
        }
        // Forget the handle before the callback runs, so a cancel from inside it (or later)
        // finds nothing; the timer object itself goes once its signal is done.
        std::function<void()> callback = std::move(it->second.callback);
        it->second.timer->deleteLater();
        timers_.erase(it);
        callback();
    }

    MonotonicClock clock_;
    TimerId last_id_ = 0;
    std::unordered_map<TimerId, Pending> timers_;
};

// Qt's own folder dialog, leaving nothing behind. Each QFileDialog saves its history and last
// folder into Qt's shared settings file (QtProject.conf under the user's configuration folder)
// when it is destroyed, and the first one of the next run starts from them; Qt offers no
// switch for it. So the user's settings of Qt point at a folder that can never be made
// (/dev/null is no folder): the dialog finds nothing to read and writes nothing, not even a
// lock or temporary file, since QSettings gives up as soon as the folder cannot be created.
// The program reads no other QSettings.
//
// Within a run the dialog opens where the user left it: in the folder chosen last, or after a
// cancel in the folder it showed then (or the nearest folder above it that is still there).
// Qt's own memory of the last folder is not that: it keeps the folder the dialog showed, the
// parent of a folder picked from its list, or wherever it stood when a path was typed. The
// place lives in this object only; the first dialog of a run opens with Qt's default, the
// working folder.
//
// Qt's widget-based dialog even where the desktop offers its own: that one (GTK's, or the
// desktop portal's) keeps recent folders and its own state.
//
// The dialog is not modal, as QFileDialog::getExistingDirectory would make it: Qt drops the
// window manager's close request to a window that a modal one blocks, and the main window's
// close control ends the program even while the dialog is open. The grab keeps input away
// from the main window instead, and the question still waits for its answer: closing the main
// window ends the event loops, this one included, and the dialog goes with the program.
class QtFolderChooser final : public FolderChooser {
public:
    QtFolderChooser() {
        for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
        }
    }

    std::optional<std::filesystem::path> choose_folder(QWidget* parent) override {
        QFileDialog dialog(parent);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
        dialog.setSupportedSchemes({QStringLiteral("file")});
        if (!left_at_.isEmpty()) dialog.setDirectory(still_there(left_at_));
        if (parent != nullptr) new MainWindowInputGrab(parent->window(), &dialog);

        QEventLoop answer;
        QObject::connect(&dialog, &QDialog::finished, &answer, &QEventLoop::quit);
        dialog.show();
        answer.exec();

        const QString folder =
            dialog.result() == QDialog::Accepted ? dialog.selectedUrls().value(0).toLocalFile() : QString();
        left_at_ = folder.isEmpty() ? dialog.directory().absolutePath() : folder;
        if (folder.isEmpty()) return std::nullopt;
        return std::filesystem::path(QFile::encodeName(folder).toStdString());
    }

private:
    // The folder itself, or the nearest one above it that still exists.
    static QString still_there(QString folder) {
        while (!QFileInfo(folder).isDir()) {
            const QString up = QFileInfo(folder).path();
            if (up == folder) break;
            folder = up;
        }
        return folder;
    }

    QString left_at_;
};

}  // namespace

std::unique_ptr<TimerService> make_qt_timer_service(MonotonicClock clock) {
    return std::make_unique<QtTimerService>(std::move(clock));
}

std::unique_ptr<FolderChooser> make_qt_folder_chooser() {
    return std::make_unique<QtFolderChooser>();
}

}  // namespace lumaro
