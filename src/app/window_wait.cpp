#include "app/window_wait.h"

#include <poll.h>

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QVariant>
#include <QWidget>
#include <cstdio>
#include <exception>

#include "app/input_grab.h"
#include "app/user_input.h"
#include "pipeline/decoder_client.h"

namespace lumaro {

namespace {

constexpr const char* kProperty = "lumaroWindowWait";

void run_guarded(const char* name, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumaro-viewer: %s: %s\n", name, e.what());
    } catch (...) {
        std::fprintf(stderr, "lumaro-viewer: %s: unknown failure\n", name);
    }
}

}  // namespace

WindowWait::WindowWait(QWidget* window) : QObject(window), window_(window) {
    // Never sooner than its time: a coarse timer may come 5 % early.
    busy_after_.setSingleShot(true);
    busy_after_.setTimerType(Qt::PreciseTimer);
    busy_after_.callOnTimeout(this, [this] { turn_busy(); });
    // Taken where the window system hands input to a window, before any widget sees it; and
    // the main window's close, however it is asked for.
    QCoreApplication::instance()->installEventFilter(this);
    window->setProperty(kProperty, QVariant::fromValue(static_cast<QObject*>(this)));
}

WindowWait::~WindowWait() {
    if (window_ != nullptr) window_->setProperty(kProperty, QVariant());
    if (busy_cursor_) QApplication::restoreOverrideCursor();
}

WindowWait* WindowWait::of(const QWidget* widget) {
    if (widget == nullptr) return nullptr;
    // Kept by name: a class without a meta-object of its own cannot be looked for by type.
    return static_cast<WindowWait*>(widget->window()->property(kProperty).value<QObject*>());
}

WindowWait::Load::Load(WindowWait& wait, std::function<void()> announce) : wait_(wait) {
    if (wait_.loads_++ > 0) return;
    wait_.announce_ = std::move(announce);
    wait_.socket_wait_ = std::make_unique<SocketWait>(
        [&wait](int socket, std::chrono::milliseconds at_most) { wait.wait_for(socket, at_most); });
    wait_.started_ = std::chrono::steady_clock::now();
    wait_.busy_after_.start(kBusyAfter);
}

WindowWait::Load::~Load() {
    if (--wait_.loads_ == 0) wait_.load_over();
}

void WindowWait::wait_for(int socket, std::chrono::milliseconds at_most) {
    if (closing_) {
        // The decoders are being ended; the answer, a closed socket, comes at once.
        pollfd ready{socket, POLLIN, 0};
        poll(&ready, 1, static_cast<int>(at_most.count()));
        return;
    }
    QEventLoop loop;
    QSocketNotifier readable(static_cast<qintptr>(socket), QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    // Precise: the decoder's client looks at its clocks only once a whole look has passed.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(at_most);
    loop_ = &loop;
    loop.exec();
    loop_ = nullptr;
}

void WindowWait::load_over() {
    busy_after_.stop();
    socket_wait_.reset();
    announce_ = nullptr;
    if (busy_cursor_) {
        busy_cursor_ = false;
        QApplication::restoreOverrideCursor();
    }
    // From the event loop: the handler that waited finishes first. What comes meanwhile joins
    // the queue behind what is there.
    if (!queue_.empty())
        QMetaObject::invokeMethod(
            this, [this] { replay(); }, Qt::QueuedConnection);
}

void WindowWait::turn_busy() {
    if (loads_ == 0 || closing_ || busy_cursor_) return;
    // Qt's timers count whole milliseconds.
    const auto waited = std::chrono::steady_clock::now() - started_;
    if (waited < kBusyAfter) {
        busy_after_.start(std::chrono::ceil<std::chrono::milliseconds>(kBusyAfter - waited));
        return;
    }
    busy_cursor_ = true;
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    if (announce_) announce_();
}

// A wait, or what it queued not yet replayed; while an earlier item replays (and waits for
// nothing), what it does happens at once.
bool WindowWait::holding() const {
    return !closing_ && (loads_ > 0 || (!queue_.empty() && !replaying_));
}

bool WindowWait::eventFilter(QObject* receiver, QEvent* event) {
    if (event->type() == QEvent::Close && receiver == window_.data()) {
        closed();
        return false;
    }
    if (!holding() || event == replayed_ || !receiver->isWindowType() || !from_the_user(event))
        return false;
    queue_.push_back({receiver, std::unique_ptr<QEvent>(event->clone()), nullptr, {}});
    return true;
}

void WindowWait::closed() {
    if (loads_ == 0 && queue_.empty()) return;
    // Nothing queued is wanted any more, and the picture is not waited for.
    closing_ = true;
    queue_.clear();
    stop_all_decoders();
    if (loop_ != nullptr) loop_->quit();
}

void WindowWait::call(const char* name, std::function<void()> handler) {
    if (holding()) {
        queue_.push_back({nullptr, nullptr, name, std::move(handler)});
        return;
    }
    run_guarded(name, handler);
}

void WindowWait::control(const char* name, std::function<void()> handler,
                         const std::function<void()>& refused) {
    // Asked when it runs: a window opened by something queued before it holds it too.
    call(name, [this, handler = std::move(handler), refused] {
        if (!MainWindowInputGrab::holds(window_)) {
            handler();
        } else if (refused) {
            refused();
        }
    });
}

void WindowWait::replay() {
    if (replaying_ || loads_ > 0) return;
    replaying_ = true;
    while (!queue_.empty() && !closing_) {
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        if (next.event) {
            replayed_ = next.event.get();
            if (next.receiver != nullptr)
                QCoreApplication::sendEvent(next.receiver, next.event.get());
            replayed_ = nullptr;
        } else {
            run_guarded(next.name, next.handler);
        }
    }
    replaying_ = false;
}

}  // namespace lumaro
