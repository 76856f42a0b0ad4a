#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

class QEvent;
class QEventLoop;
class QWidget;

namespace lumaro {

class SocketWait;

// The window's thread loads the picture on show synchronously, so while its decoder works the
// window would be frozen: not repainted when uncovered, deaf to its close control. While a
// load lives (Load), the thread waits for its decoder's socket in a local event loop, and
// everything else the event loop would deliver in that time is either the window's own
// housekeeping, handled at once (exposure, repaints, size changes, a close request), or
// something the user or the viewer means to happen: the user's input to any window, and the
// viewer's handlers (a control's, a timer's, a screen reader's press, which needs no input
// event). Those go into one queue in the order they came and run in that order once the wait
// is over, from the event loop, after the handler that waited has finished. After a moment
// the pointer shows that the window is busy. A close request to the main window ends the wait
// at once: every decoder is ended, what was queued is dropped and the program goes on to
// close.
//
// Every handler of the viewer goes through call() or connect_control(), which is also where a
// window above the main one (the About window, the folder chooser) keeps a control's handler
// away: the accessibility bus reaches a control without any input event. The window's thread
// only.
class WindowWait final : public QObject {
  public:
    // Becomes a child of `window`, the main window, and lives as long as it.
    explicit WindowWait(QWidget* window);
    ~WindowWait() override;

    // The wait of the main window that `widget` is in, or none.
    static WindowWait* of(const QWidget* widget);

    // How long a wait goes on before the pointer says the window is busy.
    static constexpr std::chrono::milliseconds kBusyAfter{300};

    // The window's thread loads a picture for as long as this lives; a wait that lasts
    // kBusyAfter calls `announce` as the pointer turns busy, so that the window says what it
    // waits for. `announce` must neither throw nor decode.
    class Load {
      public:
        Load(WindowWait& wait, std::function<void()> announce);
        ~Load();
        Load(const Load&) = delete;
        Load& operator=(const Load&) = delete;

      private:
        WindowWait& wait_;
    };

    // Runs `handler` now, or, during a wait or while what it queued still waits its turn, in
    // its turn after it. Qt does not survive an exception thrown through the event loop, so
    // whatever escapes ends the handler: what it changed stays changed, a line named `name`
    // goes to standard error, and the event loop goes on.
    void call(const char* name, std::function<void()> handler);

    // Connects a control's `signal` to `handler` (given the signal's arguments, if it takes them)
    // through call(), except while a window above holds the main window: then `refused` runs
    // instead, to show the control as it was.
    template <class Sender, class Signal, class Handler>
    void connect_control(Sender* sender, Signal signal, const char* name, Handler handler,
                         std::function<void()> refused = {}) {
        QObject::connect(
            sender, signal, this,
            [this, name, handler = std::move(handler), refused = std::move(refused)](auto... args) {
                control(
                    name,
                    [handler, args...] {
                        if constexpr (std::is_invocable_v<const Handler&, decltype(args)...>) {
                            handler(args...);
                        } else {
                            handler();
                        }
                    },
                    refused);
            });
    }
    // What connect_control() connects, for a control that calls its handler itself.
    void control(const char* name, std::function<void()> handler,
                 const std::function<void()>& refused = {});

    bool eventFilter(QObject* receiver, QEvent* event) override;

  private:
    struct Queued {
        QPointer<QObject> receiver;  // an input event's
        std::unique_ptr<QEvent> event;
        const char* name = nullptr;  // a handler's
        std::function<void()> handler;
    };

    void wait_for(int socket, std::chrono::milliseconds at_most);
    void load_over();
    bool holding() const;
    void closed();
    void replay();
    void turn_busy();

    QPointer<QWidget> window_;
    int loads_ = 0;
    bool closing_ = false;
    bool replaying_ = false;
    const QEvent* replayed_ = nullptr;
    QEventLoop* loop_ = nullptr;
    std::deque<Queued> queue_;
    std::chrono::steady_clock::time_point started_;
    QTimer busy_after_;
    bool busy_cursor_ = false;
    std::function<void()> announce_;
    std::unique_ptr<SocketWait> socket_wait_;
};

}  // namespace lumaro
