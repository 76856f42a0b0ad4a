// While the window's thread waits for a picture, the window stays alive: it repaints, it takes
// a close request, and what the event loop would have run meanwhile runs afterwards, in order.
// The decoder that never answers is the fake one in its "silent" mode.

#include "app/window_wait.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCursor>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/decoder_client.h"
#include "pipeline/decoder_locator.h"
#include "pipeline/decoder_service.h"
#include "pipeline/limit_policy.h"
#include "support/viewer_harness.h"
#include "support/wait_until_qt.h"

namespace lumaro::test {
namespace {

using namespace std::chrono_literals;

// A decoder that never answers, under limits beyond the test's patience: only the window can
// end the wait, or, when one is given, the time it may spend without working.
class SilentDecoder {
  public:
    explicit SilentDecoder(std::chrono::seconds idle_time = 600s) : saved_(limits::overrides()) {
        DecoderService::current().set_limits({.processor_time = 600s, .idle_time = idle_time});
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

// What the window shows every few milliseconds of a wait, from the moment it is made: the
// pointer and the texts. Made before the wait starts, so a sample's age is never less than the
// wait's own at that sample.
class Samples final : public QObject {
  public:
    explicit Samples(const QLabel* area, const QLabel* status)
        : area_(area), status_(status), start_(std::chrono::steady_clock::now()) {
        timer_.callOnTimeout([this] { take(); });
        timer_.start(10);
    }

    struct Sample {
        std::chrono::steady_clock::duration age;
        bool busy;
        bool picture;
        QString area;
        QString status;
    };
    std::vector<Sample> taken;

    // The samples taken before the busy pointer was due.
    std::vector<Sample> early() const {
        std::vector<Sample> before;
        for (const Sample& s : taken) {
            if (s.age < WindowWait::kBusyAfter) before.push_back(s);
        }
        return before;
    }

  private:
    void take() {
        const QCursor* cursor = QApplication::overrideCursor();
        taken.push_back({std::chrono::steady_clock::now() - start_,
                         cursor != nullptr && cursor->shape() == Qt::WaitCursor,
                         !area_->pixmap().isNull(), area_->accessibleName(), status_->text()});
    }

    const QLabel* area_;
    const QLabel* status_;
    std::chrono::steady_clock::time_point start_;
    QTimer timer_;
};

class WindowWaitTest : public ViewerTest {
  protected:
    WindowWait& wait() const { return *WindowWait::of(root.get()); }
};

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
    QString area_said;
    QString status_said;
    Samples samples(viewer->image_label, viewer->status_bar);
    QTimer::singleShot(WindowWait::kBusyAfter + 200ms, [&] {
        paints_while_waiting = painted.paints;
        cursor_busy = QApplication::overrideCursor() != nullptr &&
                      QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        area_said = viewer->image_label->accessibleName();
        status_said = status();
        root->close();
    });
    open(folder.path());  // returns only once the wait has ended
    EXPECT_GT(paints_while_waiting, 0) << "nothing was painted while the window waited";
    EXPECT_TRUE(cursor_busy) << "the pointer did not say the window is busy";
    for (const auto& sample : samples.early()) {
        EXPECT_FALSE(sample.busy) << "busy after " << sample.age.count() << " ns";
    }
    // From the first sample on, no text says that no folder is open.
    for (const auto& sample : samples.taken) {
        EXPECT_EQ(sample.area, "Loading a.png…");
        EXPECT_EQ(sample.status, "Loading file 1 of 1: a.png…");
    }
    EXPECT_EQ(area_said, "Loading a.png…");
    EXPECT_EQ(status_said, "Loading file 1 of 1: a.png…");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the busy pointer outlived the wait";
    EXPECT_FALSE(root->isVisible());
    EXPECT_TRUE(image_text().startsWith("Error loading image:")) << image_text().toStdString();
}

// A step onto a picture that takes long: the picture on show and its status stay until the
// busy pointer is due, and only then give way to the name of the one awaited. A quick step
// never gets that far.
TEST_F(WindowWaitTest, ALongStepSaysWhatItWaitsForOnceThePointerIsBusy) {
    TempFolder folder;
    for (int i = 0; i < 5; ++i) folder.add("sample.png", std::to_string(i) + ".png");
    open(folder.path());
    ASSERT_TRUE(shows_picture());
    // Quick: nothing else is shown on the way, neither a text nor the busy pointer.
    {
        Samples samples(viewer->image_label, viewer->status_bar);
        viewer->show_next();
        QApplication::processEvents();
        for (const auto& sample : samples.early()) {
            EXPECT_FALSE(sample.busy);
            EXPECT_TRUE(sample.picture) << sample.area.toStdString();
        }
        ASSERT_TRUE(status().startsWith("File 2 of 5: 1.png  |  ")) << status().toStdString();
    }

    const QString shown_status = status();
    const SilentDecoder silent;
    Samples samples(viewer->image_label, viewer->status_bar);
    bool busy = false;
    QString area_said;
    QString status_said;
    QTimer::singleShot(WindowWait::kBusyAfter + 200ms, [&] {
        busy = QApplication::overrideCursor() != nullptr;
        area_said = viewer->image_label->accessibleName();
        status_said = status();
        root->close();
    });
    click_row(3);
    for (const auto& sample : samples.early()) {
        EXPECT_FALSE(sample.busy);
        EXPECT_TRUE(sample.picture);
        EXPECT_EQ(sample.status, shown_status);
    }
    EXPECT_TRUE(busy);
    EXPECT_EQ(area_said, "Loading 3.png…");
    EXPECT_EQ(status_said, "Loading file 4 of 5: 3.png…");
}

// However long the name, the area's text stays one line inside the area, its end (the
// extension) in view; a screen reader hears the name whole.
TEST_F(WindowWaitTest, TheNameAwaitedStaysOnOneLine) {
    TempFolder folder;
    const std::string name = std::string(120, 'w') + " " + std::string(120, 'v') + ".png";
    folder.add("sample.png", name);
    const SilentDecoder silent;
    QString shown;
    QString heard;
    QTimer::singleShot(50, [&] {
        shown = image_text();
        heard = viewer->image_label->accessibleName();
        root->close();
    });
    open(folder.path());
    EXPECT_EQ(heard, QString::fromStdString("Loading " + name + "…"));
    EXPECT_TRUE(shown.startsWith("Loading ww")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("vv.png…")) << shown.toStdString();
    EXPECT_LE(viewer->image_label->fontMetrics().horizontalAdvance(shown),
              viewer->image_label->contentsRect().width());
}

TEST_F(WindowWaitTest, HandlersCalledDuringTheWaitRunAfterItInOrder) {
    TempFolder folder;
    folder.add("sample.png", "a.png");
    std::vector<std::string> ran;
    {
        const SilentDecoder silent;
        // A timer's handler and a screen reader's press, both arriving while the picture is
        // awaited; then the close that ends the wait.
        QTimer::singleShot(50, [&] { wait().call("first", [&] { ran.push_back("first"); }); });
        QTimer::singleShot(100, [&] { wait().call("second", [&] { ran.push_back("second"); }); });
        QTimer::singleShot(300, [&] {
            ran.push_back("closed");
            root->close();
        });
        wait().call("open", [&] {
            open(folder.path());
            ran.push_back("loaded");
        });
    }
    // Nothing ran inside the load; the close dropped what was held, as the program ends.
    EXPECT_EQ(ran, (std::vector<std::string>{"closed", "loaded"}));
}

TEST_F(WindowWaitTest, HeldHandlersRunInOrderOnceTheWaitEnds) {
    TempFolder folder;
    folder.add("sample.png", "a.png");
    std::vector<std::string> ran;
    {
        const SilentDecoder silent(1s);
        QTimer::singleShot(50, [&] { wait().call("first", [&] { ran.push_back("first"); }); });
        QTimer::singleShot(100, [&] { wait().call("second", [&] { ran.push_back("second"); }); });
        wait().call("open", [&] {
            open(folder.path());  // ends by the idle limit
            ran.push_back("loaded");
        });
    }
    // The held handlers run from the event loop, once the one that waited has finished.
    EXPECT_EQ(ran, (std::vector<std::string>{"loaded"}));
    EXPECT_TRUE(wait_until_events([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"loaded", "first", "second"}));
    EXPECT_TRUE(image_text().contains("without working")) << image_text().toStdString();
}

// Down pressed twice while the picture after a click on "Next ►" is awaited: once the wait is
// over the keys reach the list, which has kept the keyboard, and step on; the filter stays.
TEST_F(WindowWaitTest, ArrowKeysGivenDuringALoadStepTheListAfterIt) {
    TempFolder folder;
    for (int i = 0; i < 4; ++i) folder.add("sample.png", std::to_string(i) + ".png");
    open(folder.path());
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
    viewer->file_listbox->setFocus();
    {
        const SilentDecoder silent(1s);
        QTimer::singleShot(50, [&] {
            for (int i = 0; i < 2; ++i) QTest::keyClick(root->windowHandle(), Qt::Key_Down);
        });
        click(viewer->next_btn);  // ends by the idle limit, the keys held
    }
    ASSERT_EQ(viewer->current_index, 1);
    EXPECT_TRUE(wait_until_events([&] { return viewer->current_index == 3; }))
        << viewer->current_index;
    EXPECT_EQ(viewer->filter_var.get(), viewer->format_dropdown->itemText(0));
    EXPECT_EQ(listed().size(), 4u);
    EXPECT_TRUE(status().startsWith("File 4 of 4: 3.png")) << status().toStdString();
}

// What the viewer does, as it does it: the rows the list selects (each once) and the timers it
// arms.
class Steps final : public QObject {
  public:
    Steps(const FileListView& list, FakeTimers& timers) : list_(list) {
        connect(list.selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
            const std::vector<int> rows = list_.selected_rows();
            if (!rows.empty()) note("row " + std::to_string(rows.front()));
        });
        timers.on_armed = [this](std::chrono::milliseconds delay) {
            note("timer " + std::to_string(delay.count()) + " ms");
        };
    }
    std::vector<std::string> taken;

  private:
    void note(const std::string& step) {
        if (taken.empty() || taken.back() != step) taken.push_back(step);
    }
    const FileListView& list_;
};

// A screen reader's "press": Qt's bridge calls this very action, and no input event comes with
// it. The button clicks once its press has been shown.
void press(QAbstractButton* button) {
    QAccessibleInterface* control = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(control->actionInterface(), nullptr);
    control->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

// While the picture after a click on "Next ►" is awaited (a slideshow running), the slideshow's
// tick falls due, "Next ►" is clicked, a screen reader presses "◄ Previous", End is pressed, the
// window is resized and Home is pressed: input goes to the real window, the rest comes as it
// would, the viewer's handlers and the user's input in turn. None of it runs during the wait,
// and all of it runs after, in the order it came; the window itself takes its new size at once.
TEST_F(WindowWaitTest, WhatComesDuringAWaitRunsAfterItInTheOrderItCame) {
    TempFolder folder;
    for (int i = 0; i < 8; ++i) folder.add("sample.png", std::to_string(i) + ".png");
    open(folder.path());
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
    viewer->file_listbox->setFocus();
    viewer->toggle_slideshow();  // shows picture 1; its next tick is armed
    ASSERT_TRUE(viewer->slideshow_running);
    ASSERT_EQ(viewer->current_index, 1);

    QWindow* window = root->windowHandle();
    const auto click_at = [&](QWidget* control) {
        QTest::mouseClick(window, Qt::LeftButton, {},
                          control->mapTo(root.get(), control->rect().center()));
    };
    const QSize resized = root->size() + QSize(60, 40);
    struct Step {
        const char* what;
        std::function<void()> send;
        std::function<bool()> arrived;  // before the next one is sent
    };
    const std::vector<Step> table = {
        {"a slideshow tick", [&] { timers->advance(3000); }, [] { return true; }},
        {"a click", [&] { click_at(viewer->next_btn); }, [] { return true; }},
        {"a screen reader's press", [&] { press(viewer->prev_btn); },
         [&] { return !viewer->prev_btn->isDown(); }},
        {"a key", [&] { QTest::keyClick(window, Qt::Key_End); }, [] { return true; }},
        {"a resize", [&] { root->resize(resized); }, [&] { return root->size() == resized; }},
        {"another key", [&] { QTest::keyClick(window, Qt::Key_Home); }, [] { return true; }},
    };
    const std::vector<std::string> expected = {
        "row 2",          // the step that waits
        "row 3",          // the tick
        "timer 3000 ms",  // and the one after it
        "row 4",          // "Next ►"
        "row 3",          // "◄ Previous"
        "row 7",          // End, which stops the slideshow
        "timer 100 ms",   // the picture is to be fitted to the new size
        "row 0",          // Home
    };

    Steps steps(*viewer->file_listbox, *timers);
    std::size_t sent = 0;
    std::vector<std::string> during;
    QTimer driver;
    driver.callOnTimeout([&] {
        if (sent > 0 && !table[sent - 1].arrived()) return;
        if (sent == table.size()) {
            // All of it came while the picture was awaited: the wait ends as a decoder's death
            // would end it.
            driver.stop();
            during = steps.taken;
            stop_all_decoders();
            return;
        }
        table[sent++].send();
    });
    {
        const SilentDecoder silent;
        driver.start(20);
        click(viewer->next_btn);
    }
    ASSERT_EQ(sent, table.size()) << "the wait ended before " << table[sent].what;
    EXPECT_EQ(during, std::vector<std::string>{"row 2"}) << "something ran during the wait";
    EXPECT_EQ(root->size(), resized);
    EXPECT_TRUE(wait_until_events([&] { return steps.taken.size() >= expected.size(); }));
    EXPECT_EQ(steps.taken, expected);
    EXPECT_FALSE(viewer->slideshow_running);
    EXPECT_EQ(viewer->filter_var.get(), viewer->format_dropdown->itemText(0));
    EXPECT_TRUE(status().startsWith("File 1 of 8: 0.png  |  ")) << status().toStdString();
}

}  // namespace
}  // namespace lumaro::test
