#pragma once

// Timestamped events of the viewer, for the window benchmark's breakdown
// (bench/window_bench.py) and for the end-to-end test's slideshow ticks (tests/e2e). A build
// configured with LUMARO_TRACE (the `trace` preset, and the presets the tests run in) writes one
// line per event to the file that the environment variable LUMARO_TRACE_FILE names, appended:
//
//     lumaro-trace <CLOCK_MONOTONIC in nanoseconds> <thread id> <event>
//
// and nothing at all when the variable is not set, so that a traced build behaves as any other
// until a benchmark or a test asks. In any other build, the one that ships among them, every
// trace point compiles to nothing and nothing reads the environment.
//
// The events of a step, in the order a step passes them; the benchmark reads their names from
// here:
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
// The slideshow's timer, by the same clock as its own: a tick may fire no sooner than its delay
// after it was armed, however late anyone sees the picture it brings.
//     tick-armed      the slideshow is about to arm its timer for the next picture
//     tick-fired      that timer has fired, and the next picture is asked for
#define LUMARO_TRACE_TICK_ARMED "tick-armed"
#define LUMARO_TRACE_TICK_FIRED "tick-fired"

#ifdef LUMARO_TRACE

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace lumaro::trace {

// The trace file, opened on the first event; -1 when no trace was asked for.
inline int file() noexcept {
    static const int fd = [] {
        const char* path = std::getenv("LUMARO_TRACE_FILE");
        return path != nullptr && *path != '\0'
                   ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                   : -1;
    }();
    return fd;
}

// One write per event, so that lines from several threads never interleave.
inline void record(const char* event) noexcept {
    const int fd = file();
    if (fd < 0) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[128];
    const int size = std::snprintf(line, sizeof line, "lumaro-trace %lld %ld %s\n",
                                   static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                                   static_cast<long>(syscall(SYS_gettid)), event);
    if (size > 0) {
        [[maybe_unused]] const auto written =
            write(fd, line,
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
// Without a trace file the event goes its usual way.
class PaintTrace final : public QObject {
  public:
    explicit PaintTrace(QWidget* widget) : QObject(widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || file() < 0) return false;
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
