#include "app/window_wait.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include "app/handler_queue.h"

namespace lumaro {

WindowWait::WindowWait(QWidget* window)
    : window_(window), hook_([this](bool waiting) { waiting ? wait_on() : wait_over(); }) {}

WindowWait::~WindowWait() {
    if (busy_cursor_) QApplication::restoreOverrideCursor();
}

void WindowWait::wait_on() {
    if (closing_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!started_) started_ = now;
    // Input stays queued in the toolkit, in order, for after the picture; everything else the
    // window system sends is handled now. A handler it would call is held, not run.
    HandlerQueue::set_holding(true);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    HandlerQueue::set_holding(false);
    if (window_ == nullptr || !window_->isVisible()) {
        // Closed: nothing held is wanted any more, and the picture is not waited for.
        closing_ = true;
        HandlerQueue::clear();
        stop_all_decoders();
        return;
    }
    if (!busy_cursor_ && now - *started_ >= kBusyAfter) {
        busy_cursor_ = true;
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    }
}

void WindowWait::wait_over() {
    started_.reset();
    if (busy_cursor_) {
        busy_cursor_ = false;
        QApplication::restoreOverrideCursor();
    }
    // A wait outside any handler (a test driving the viewer directly) leaves what it held to
    // the event loop.
    if (!HandlerQueue::running()) QTimer::singleShot(0, [] { HandlerQueue::run_held(); });
}

}  // namespace lumaro
