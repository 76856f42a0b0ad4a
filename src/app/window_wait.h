#pragma once

#include <QPointer>

#include <chrono>
#include <optional>

#include "pipeline/decoder_client.h"

class QWidget;

namespace lumaro {

// The window's thread loads the picture on show synchronously, so while its decoder works the
// window would be frozen: not repainted when uncovered, deaf to its close control. While it
// waits, this keeps it alive: what the window system sends is handled (exposure, repaints,
// size changes, a close request) while the user's own input waits in the toolkit's queue and
// the viewer's handlers are held (HandlerQueue) until the picture is there. After a moment the
// pointer shows the window is busy. A close request ends the wait at once: every decoder is
// ended and the program goes on to close.
class WindowWait {
public:
    explicit WindowWait(QWidget* window);
    ~WindowWait();
    WindowWait(const WindowWait&) = delete;
    WindowWait& operator=(const WindowWait&) = delete;

    // How long a wait goes on before the pointer says the window is busy.
    static constexpr std::chrono::milliseconds kBusyAfter{300};

private:
    void wait_on();
    void wait_over();

    QPointer<QWidget> window_;
    std::optional<std::chrono::steady_clock::time_point> started_;
    bool busy_cursor_ = false;
    bool closing_ = false;
    WhileWaiting hook_;
};

}  // namespace lumaro
