#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <unordered_map>

#include "app/input_grab.h"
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

// Qt's own folder dialog, leaving nothing behind. Each QFileDialog saves its history and last
// folder into Qt's shared settings file (QtProject.conf under the user's configuration folder)
// when it is destroyed, and the first one of the next run starts from them; Qt offers no
// switch for it. So the user's settings of Qt point at a folder that can never be made
// (/dev/null is no folder): the dialog finds nothing to read and writes nothing, not even a
// lock or temporary file, since QSettings gives up as soon as the folder cannot be created.
// The program reads no other QSettings. Within a run the dialog still opens where it was last
// left; that lives in memory only.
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
        if (parent != nullptr) new MainWindowInputGrab(parent->window(), &dialog);

        QEventLoop answer;
        QObject::connect(&dialog, &QDialog::finished, &answer, &QEventLoop::quit);
        dialog.show();
        answer.exec();

        if (dialog.result() != QDialog::Accepted) return std::nullopt;
        const QString folder = dialog.selectedUrls().value(0).toLocalFile();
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
