#pragma once

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <utility>

namespace lumaro {

// Runs `action` once, right after `window` has been painted for the first time: work that
// would compete with the first paint (starting processes, on a machine of two cores) waits
// for it. A window that is never painted never runs it.
class AfterFirstPaint final : public QObject {
public:
    AfterFirstPaint(QWidget* window, std::function<void()> action)
        : QObject(window), action_(std::move(action)) {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && action_) {
            watched->removeEventFilter(this);
            // Queued: the paint itself finishes first.
            QTimer::singleShot(0, this, std::exchange(action_, {}));
        }
        return false;
    }

private:
    std::function<void()> action_;
};

}  // namespace lumaro
