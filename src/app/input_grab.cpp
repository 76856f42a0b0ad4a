#include "app/input_grab.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <vector>

namespace lumaro {

namespace {

// The main window of each grab alive, on the UI thread only.
std::vector<const QWidget*> grabbed_windows;

bool is_input(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
    case QEvent::Enter:
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

}  // namespace

MainWindowInputGrab::MainWindowInputGrab(QWidget* main_window, QWidget* owner)
    : QObject(owner), main_window_(main_window), owner_(owner) {
    grabbed_windows.push_back(main_window);
    qApp->installEventFilter(this);
}

MainWindowInputGrab::~MainWindowInputGrab() {
    grabbed_windows.erase(std::find(grabbed_windows.begin(), grabbed_windows.end(), main_window_));
}

bool MainWindowInputGrab::holds(const QWidget* main_window) {
    return std::find(grabbed_windows.begin(), grabbed_windows.end(), main_window) !=
           grabbed_windows.end();
}

bool MainWindowInputGrab::eventFilter(QObject* receiver, QEvent* event) {
    if (!is_input(event->type()) || !in_main_window(receiver)) return false;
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
