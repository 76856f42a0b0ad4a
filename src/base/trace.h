#pragma once

// Timestamped events on the way from a click to the picture on screen, for the window
// benchmark's breakdown (bench/window_bench.py). A build configured with LUMARO_TRACE (the
// `trace` preset) writes one line per event to standard error:
//
//     lumaro-trace <CLOCK_MONOTONIC in nanoseconds> <thread id> <event>
//
// In any other build every trace point compiles to nothing.
//
// The events, in the order a step passes them; the benchmark reads their names from here:
//     click-handled   the viewer's handler runs: Next, or the folder dialog has returned
//     decode-asked    a request goes to a decoder process
//     reply-received  the decoder's answer has arrived
//     pixmap-set      the picture is handed to the image area
//     painted         the image area has painted itself
#define LUMARO_TRACE_CLICK_HANDLED "click-handled"
#define LUMARO_TRACE_DECODE_ASKED "decode-asked"
#define LUMARO_TRACE_REPLY_RECEIVED "reply-received"
#define LUMARO_TRACE_PIXMAP_SET "pixmap-set"
#define LUMARO_TRACE_PAINTED "painted"

#ifdef LUMARO_TRACE

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace lumaro::trace {

// One write per event, so that lines from several threads never interleave.
inline void record(const char* event) noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[128];
    const int size = std::snprintf(line, sizeof line, "lumaro-trace %lld %ld %s\n",
                                   static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                                   static_cast<long>(syscall(SYS_gettid)), event);
    if (size > 0) {
        [[maybe_unused]] const auto written =
            write(STDERR_FILENO, line,
                  static_cast<std::size_t>(size) < sizeof line ? static_cast<std::size_t>(size)
                                                               : sizeof line - 1);
    }
}

}  // namespace lumaro::trace

#define LUMARO_TRACE_POINT(event) ::lumaro::trace::record(LUMARO_TRACE_##event)

#ifdef QT_WIDGETS_LIB
#include <QEvent>
#include <QObject>
#include <QWidget>

namespace lumaro::trace {

// Lets the widget paint, then says so: a filter sees the paint event only before it is done.
class PaintTrace final : public QObject {
public:
    explicit PaintTrace(QWidget* widget) : QObject(widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        static_cast<QObject*>(watched)->event(event);
        record(LUMARO_TRACE_PAINTED);
        return true;
    }
};

}  // namespace lumaro::trace

#define LUMARO_TRACE_PAINTS(widget) new ::lumaro::trace::PaintTrace(widget)
#endif

#else

#define LUMARO_TRACE_POINT(event) static_cast<void>(0)
#define LUMARO_TRACE_PAINTS(widget) static_cast<void>(0)

#endif
