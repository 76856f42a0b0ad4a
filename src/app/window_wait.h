#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pipeline/decoder_client.h"

class QEvent;
class QWidget;

namespace lumaro {

// The window's thread loads the picture on show synchronously, so while its decoder works the
// window would be frozen: not repainted when uncovered, deaf to its close control. While it
// waits, this keeps it alive: what the window system sends is handled (exposure, repaints,
// size changes, a close request), while the user's own input is held and handed back to the
// event loop, in order, once the picture is there, and the viewer's handlers are held too
// (HandlerQueue). After a moment the pointer shows that the window is busy. A close request
// ends the wait at once: every decoder is ended and the program goes on to close.
class WindowWait final : public QObject {
  public:
    explicit WindowWait(QWidget* window);
    ~WindowWait() override;

    // How long a wait goes on before the pointer says the window is busy.
    static constexpr std::chrono::milliseconds kBusyAfter{300};

    bool eventFilter(QObject* receiver, QEvent* event) override;

    // While it lives, a wait that lasts kBusyAfter calls `announce` as the pointer turns busy,
    // so that the window says what it waits for. It must neither throw nor decode.
    class Announcement {
      public:
        Announcement(WindowWait& wait, std::function<void()> announce);
        ~Announcement();
        Announcement(const Announcement&) = delete;
        Announcement& operator=(const Announcement&) = delete;

      private:
        WindowWait& wait_;
        std::function<void()> previous_;
    };

  private:
    void wait_on();
    void wait_over();

    QPointer<QWidget> window_;
    std::optional<std::chrono::steady_clock::time_point> started_;
    bool busy_cursor_ = false;
    bool closing_ = false;
    // Input that reached a window during the wait, for after it.
    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_input_;
    std::function<void()> announce_;
    WhileWaiting hook_;
};

}  // namespace lumaro
