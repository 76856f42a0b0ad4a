// While the window's thread waits for a picture, the window stays alive: it repaints, it takes
// a close request, and what the event loop would have run meanwhile runs afterwards, in order.
// The decoder that never answers is the fake one in its "silent" mode.

#include <QApplication>
#include <QCursor>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/event_boundary.h"
#include "app/window_wait.h"
#include "pipeline/decoder_service.h"
#include "pipeline/decoder_client.h"
#include "pipeline/decoder_locator.h"
#include "pipeline/limit_policy.h"
#include "support/viewer_harness.h"

namespace lumaro::test {
namespace {

using namespace std::chrono_literals;

// A decoder that never answers, under limits beyond the test's patience: only the window can
// end the wait.
class SilentDecoder {
public:
    SilentDecoder() : saved_(limits::overrides()) {
        DecoderService::current().set_limits({.processor_time = 600s, .idle_time = 600s});
        DecoderService::current().set_command({LUMARO_FAKE_DECODER_PATH, "silent"});
    }
    ~SilentDecoder() {
        DecoderService::current().set_command({LUMARO_DECODER_PATH});
        DecoderService::current().set_limits(saved_);
        allow_decoders_again();
    }

private:
    limits::Overrides saved_;
};

// Counts the paints a widget gets.
class PaintCount final : public QObject {
public:
    explicit PaintCount(QWidget* widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
    int paints = 0;
};

class WindowWaitTest : public ViewerTest {};

TEST_F(WindowWaitTest, TheWindowRepaintsAndClosesWhileItWaitsForAPicture) {
    TempFolder folder;
    folder.add("sample.png", "a.png");
    const SilentDecoder silent;
    PaintCount painted(viewer->status_bar);
    int paints_while_waiting = -1;
    bool cursor_busy = false;
    // What the window system would send while the picture is awaited: an exposure, then the
    // window manager's close request.
    QTimer::singleShot(100, [&] { viewer->status_bar->update(); });
    QTimer::singleShot(WindowWait::kBusyAfter + 200ms, [&] {
        paints_while_waiting = painted.paints;
        cursor_busy = QApplication::overrideCursor() != nullptr &&
                      QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        root->close();
    });
    open(folder.path());  // returns only once the wait has ended
    EXPECT_GT(paints_while_waiting, 0) << "nothing was painted while the window waited";
    EXPECT_TRUE(cursor_busy) << "the pointer did not say the window is busy";
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the busy pointer outlived the wait";
    EXPECT_FALSE(root->isVisible());
    EXPECT_TRUE(image_text().startsWith("Error loading image:")) << image_text().toStdString();
}

TEST_F(WindowWaitTest, HandlersCalledDuringTheWaitRunAfterItInOrder) {
    TempFolder folder;
    folder.add("sample.png", "a.png");
    std::vector<std::string> ran;
    {
        const SilentDecoder silent;
        // A timer's handler and a screen reader's press, both arriving while the picture is
        // awaited; then the close that ends the wait.
        QTimer::singleShot(50, [&] { guarded("first", [&] { ran.push_back("first"); })(); });
        QTimer::singleShot(100, [&] { guarded("second", [&] { ran.push_back("second"); })(); });
        QTimer::singleShot(300, [&] {
            ran.push_back("closed");
            root->close();
        });
        guarded("open", [&] {
            open(folder.path());
            ran.push_back("loaded");
        })();
    }
    // Nothing ran inside the load; the close dropped what was held, as the program ends.
    EXPECT_EQ(ran, (std::vector<std::string>{"closed", "loaded"}));
}

TEST_F(WindowWaitTest, HeldHandlersRunInOrderOnceTheWaitEnds) {
    TempFolder folder;
    folder.add("sample.png", "a.png");
    std::vector<std::string> ran;
    {
        limits::Overrides saved = limits::overrides();
        DecoderService::current().set_limits({.processor_time = 600s, .idle_time = 1s});
        DecoderService::current().set_command({LUMARO_FAKE_DECODER_PATH, "silent"});
        QTimer::singleShot(50, [&] { guarded("first", [&] { ran.push_back("first"); })(); });
        QTimer::singleShot(100, [&] { guarded("second", [&] { ran.push_back("second"); })(); });
        guarded("open", [&] {
            open(folder.path());  // ends by the idle limit
            ran.push_back("loaded");
        })();
        DecoderService::current().set_command({LUMARO_DECODER_PATH});
        DecoderService::current().set_limits(saved);
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"loaded", "first", "second"}));
    EXPECT_TRUE(image_text().contains("without working")) << image_text().toStdString();
}

}  // namespace
}  // namespace lumaro::test
