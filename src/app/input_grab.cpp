#include "app/input_grab.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

#include "app/user_input.h"

namespace lumaro {

namespace {

// How many grabs hold a main window: a property of the window itself.
constexpr const char* kGrabs = "lumaroInputGrabs";

int grabs(const QWidget* main_window) { return main_window->property(kGrabs).toInt(); }

}  // namespace

MainWindowInputGrab::MainWindowInputGrab(QWidget* main_window, QWidget* owner)
    : QObject(owner), main_window_(main_window), owner_(owner) {
    main_window_->setProperty(kGrabs, grabs(main_window_) + 1);
    qApp->installEventFilter(this);
}

MainWindowInputGrab::~MainWindowInputGrab() {
    if (main_window_ != nullptr) main_window_->setProperty(kGrabs, grabs(main_window_) - 1);
}

bool MainWindowInputGrab::holds(const QWidget* main_window) {
    return main_window != nullptr && grabs(main_window) > 0;
}

bool MainWindowInputGrab::eventFilter(QObject* receiver, QEvent* event) {
    if (main_window_ == nullptr || !from_the_user(event) || !in_main_window(receiver)) return false;
    if (event->type() == QEvent::MouseButtonPress) {
        owner_->raise();
        owner_->activateWindow();
    }
    return true;
}

// The main window's own surface, where the window system delivers its input, and every widget
// inside it.
bool MainWindowInputGrab::in_main_window(QObject* receiver) const {
    if (receiver->isWindowType()) return receiver == main_window_->windowHandle();
    if (!receiver->isWidgetType()) return false;
    return static_cast<QWidget*>(receiver)->window() == main_window_;
}

}  // namespace lumaro
