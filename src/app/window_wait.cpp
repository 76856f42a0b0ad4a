#include "app/window_wait.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include "app/handler_queue.h"

namespace lumaro {

namespace {

// What the user does: held during a wait. (The toolkit's own way of holding input back would
// hold the window manager's close request with it.)
bool user_input(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::TabletMove:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
        case QEvent::NativeGesture:
            return true;
        default:
            return false;
    }
}

}  // namespace

WindowWait::WindowWait(QWidget* window)
    : window_(window), hook_([this](bool waiting) { waiting ? wait_on() : wait_over(); }) {}

WindowWait::~WindowWait() {
    if (busy_cursor_) QApplication::restoreOverrideCursor();
}

bool WindowWait::eventFilter(QObject* receiver, QEvent* event) {
    // Taken where the window system hands input to a window, before any widget sees it.
    if (!receiver->isWindowType() || !user_input(event->type())) return false;
    held_input_.emplace_back(receiver, std::unique_ptr<QEvent>(event->clone()));
    return true;
}

WindowWait::Announcement::Announcement(WindowWait& wait, std::function<void()> announce)
    : wait_(wait), previous_(std::exchange(wait.announce_, std::move(announce))) {}

WindowWait::Announcement::~Announcement() { wait_.announce_ = std::move(previous_); }

void WindowWait::wait_on() {
    if (closing_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!started_) started_ = now;
    // Everything the window system sends is handled now, but input and the viewer's own
    // handlers, which wait for the picture.
    HandlerQueue::set_holding(true);
    QCoreApplication::instance()->installEventFilter(this);
    QCoreApplication::processEvents();
    QCoreApplication::instance()->removeEventFilter(this);
    HandlerQueue::set_holding(false);
    if (window_ == nullptr || !window_->isVisible()) {
        // Closed: nothing held is wanted any more, and the picture is not waited for.
        closing_ = true;
        held_input_.clear();
        HandlerQueue::clear();
        stop_all_decoders();
        return;
    }
    if (!busy_cursor_ && now - *started_ >= kBusyAfter) {
        busy_cursor_ = true;
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        if (announce_) announce_();
    }
}

void WindowWait::wait_over() {
    started_.reset();
    if (busy_cursor_) {
        busy_cursor_ = false;
        QApplication::restoreOverrideCursor();
    }
    // The user's input goes back to the event loop in the order it came, after the handlers
    // held meanwhile (which run when the handler that waited has finished).
    for (auto& [receiver, event] : held_input_) {
        if (receiver != nullptr) QCoreApplication::postEvent(receiver, event.release());
    }
    held_input_.clear();
    // A wait outside any handler (a test driving the viewer directly) leaves what it held to
    // the event loop.
    if (!HandlerQueue::running()) QTimer::singleShot(0, [] { HandlerQueue::run_held(); });
}

}  // namespace lumaro
