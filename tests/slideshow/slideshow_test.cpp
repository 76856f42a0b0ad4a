/*
 * Runs a viewer's slideshow on a clock the tests move by hand and checks the shown index, the
 * status text, the button's look and the pending timers. A test fills a temporary folder, opens
 * it, starts a run by a click or a direct call, then advances the clock or acts on the viewer. A
 * run keeps one one-shot timer armed: a tick shows the next picture and arms its successor, and a
 * stop leaves none pending. Due times count from the clock's zero, not from the present moment.
 */
#include "support/viewer_harness.h"

namespace lumaro::test {
namespace {

// The two trailing spaces belong to the prefix; the file text follows them directly.
const QString kPrefix = "[SLIDESHOW RUNNING]  ";

class Slideshow : public ViewerTest {
  protected:
    // Picture i is named i.png, so index 1 reads "File 2 of N: 1.png". The tests here ask for at
    // most five, which keeps the names to one digit, where text order and number order agree.
    void open_pictures(int count) {
        for (int i = 0; i < count; ++i) folder.add("sample.png", std::to_string(i) + ".png");
        open(folder.path());
    }
    // What is painted, not what was asked for: a pixel of the button's face, left of its text.
    QColor button_colour() const {
        const QImage face = viewer->slideshow_btn->grab().toImage();
        // Column 2 is past the frame, which the outline helper further down reads at column 0.
        return face.pixelColor(2, face.height() / 2);
    }
    TempFolder folder;
};

TEST_F(Slideshow, PlayAdvancesAtOnceThenEveryDelayAndWraps) {
    open_pictures(3);
    click(viewer->slideshow_btn);
    EXPECT_TRUE(viewer->slideshow_running);
    EXPECT_EQ(viewer->current_index, 1);
    EXPECT_TRUE(status().startsWith(kPrefix + "File 2 of 3: 1.png"));
    EXPECT_EQ(viewer->slideshow_btn->text(), "⏸ Stop Slideshow");
    EXPECT_EQ(button_colour(), QColor("#ffcccc"));
    // The click came at time 0 and the drop-down was left alone, so the delay in force is 3
    // seconds.
    EXPECT_EQ(timers->next_due(), 3000);

    timers->advance(2999);
    EXPECT_EQ(viewer->current_index, 1);
    timers->advance(1);
    EXPECT_EQ(viewer->current_index, 2);
    // The tick at 3000 armed the next one for 6000; advance() also fires a timer due exactly at
    // its end point.
    timers->advance(3000);
    EXPECT_EQ(viewer->current_index, 0);  // wrapped
    EXPECT_TRUE(status().startsWith(kPrefix + "File 1 of 3: 0.png"));
}

// Starting and stopping change the button's text and face colour and nothing else: it stays
// as wide as a plain button with the same text and as high as its neighbours, whose text has
// one line of the same font ("⏸" comes from a taller fallback font), with the same frame, so
// the row neither jumps nor moves the controls to its right.
TEST_F(Slideshow, TheButtonsWidthFollowsItsTextAndItsHeightStays) {
    open_pictures(3);
    auto* button = viewer->slideshow_btn;
    // A fresh, unstyled button gives the reference width, so the check holds for whatever font and
    // style the platform has.
    auto plain_width = [](const char* text) {
        QPushButton b(QString::fromUtf8(text));
        return b.sizeHint().width();
    };
    auto outline = [](QWidget* w) {
        const QImage shot = w->grab().toImage();
        return shot.pixelColor(0, shot.height() / 2);
    };
    // Reference values are taken before the first toggle, while the row is still untouched.
    const QColor neighbour_outline = outline(viewer->next_btn);
    const int delay_x = viewer->delay_dropdown->x();
    const QRect neighbour = viewer->next_btn->geometry();
    const QSize area_before = area();  // a toolbar that grew would refit every picture
    EXPECT_EQ(button->width(), plain_width("▶ Play Slideshow"));
    EXPECT_EQ(button->height(), neighbour.height());

    // The second round catches a size or style that the first stop failed to restore.
    for (int round = 0; round < 2; ++round) {
        viewer->toggle_slideshow();
        // Qt posts layout requests as events; until they are processed, width() and y() would
        // still give the old geometry.
        QApplication::processEvents();
        EXPECT_EQ(button->width(), plain_width("⏸ Stop Slideshow"));
        EXPECT_EQ(button->y(), neighbour.y());
        EXPECT_EQ(button->height(), neighbour.height());
        EXPECT_EQ(button_colour(), QColor("#ffcccc"));
        EXPECT_EQ(area(), area_before);
        viewer->toggle_slideshow();
        QApplication::processEvents();
        EXPECT_EQ(button->width(), plain_width("▶ Play Slideshow"));
        EXPECT_EQ(button->y(), neighbour.y());
        EXPECT_EQ(button->height(), neighbour.height());
        EXPECT_EQ(button_colour(), QColor("#f0f0f0"));
        EXPECT_EQ(outline(button), neighbour_outline);
        EXPECT_EQ(viewer->delay_dropdown->x(), delay_x);
    }
}

// Each of the five delays is the time from one picture to the next, to the millisecond: the
// drop-down's choice is what the timer is armed with, at every tick.
TEST_F(Slideshow, EachDelayIsTheTimeBetweenPictures) {
    open_pictures(3);
    for (const int seconds : {2, 3, 4, 5, 6}) {
        SCOPED_TRACE(seconds);
        pick(viewer->delay_dropdown, QString("%1 Seconds").arg(seconds));
        viewer->toggle_slideshow();
        for (int tick = 0; tick < 2; ++tick) {
            // Starting moves from index 0 to 1 and the two ticks go to 2 and back to 0, so each
            // delay begins from the same picture.
            const int shown = viewer->current_index;
            timers->advance(seconds * 1000 - 1);
            EXPECT_EQ(viewer->current_index, shown);
            timers->advance(1);
            EXPECT_EQ(viewer->current_index, (shown + 1) % 3);
        }
        // Stopping here makes the next round's toggle a start again and leaves no old tick to fire
        // among the new ones.
        viewer->toggle_slideshow();
    }
}

TEST_F(Slideshow, PlayOnTheLastPictureGoesToTheFirst) {
    open_pictures(3);
    // The index is set directly, so update_view() has to follow to bring the display in line with
    // it.
    viewer->current_index = 2;
    viewer->update_view();
    viewer->toggle_slideshow();
    EXPECT_EQ(viewer->current_index, 0);
}

TEST_F(Slideshow, ASinglePictureIsShownAgainAtEveryTick) {
    open_pictures(1);
    viewer->toggle_slideshow();
    timers->advance(3000);
    EXPECT_EQ(viewer->current_index, 0);
    EXPECT_TRUE(status().startsWith(kPrefix + "File 1 of 1: "));
    // The next index wraps to the same picture, (0 + 1) % 1 = 0, yet the tick must still arm
    // another.
    EXPECT_EQ(timers->pending(), 1u);
}

TEST_F(Slideshow, TheDelayIsReadAtEveryTick) {
    open_pictures(4);
    pick(viewer->delay_dropdown, "2 Seconds");
    viewer->toggle_slideshow();
    EXPECT_EQ(timers->next_due(), 2000);
    pick(viewer->delay_dropdown, "6 Seconds");
    EXPECT_EQ(timers->next_due(), 2000);  // the pending tick keeps its delay
    timers->advance(2000);
    // The tick at 2000 reads the new choice: 2000 + 6000 = 8000.
    EXPECT_EQ(timers->next_due(), 8000);
    for (const char* choice : {"4 Seconds", "5 Seconds"}) {
        pick(viewer->delay_dropdown, choice);
        const long long before = timers->now();
        // next_due() is an absolute time, so the present time is subtracted to get the wait. In
        // the first pass that is 8000 - 2000 = 6000, and the tick then arms 4 seconds, due at
        // 12000.
        timers->advance(*timers->next_due() - before);
        EXPECT_EQ(*timers->next_due() - timers->now(), QString(choice).left(1).toInt() * 1000);
    }
}

TEST_F(Slideshow, StopShowsThePictureAgainWithoutThePrefix) {
    open_pictures(3);
    viewer->toggle_slideshow();
    viewer->toggle_slideshow();
    EXPECT_FALSE(viewer->slideshow_running);
    EXPECT_EQ(timers->pending(), 0u);
    EXPECT_FALSE(viewer->slideshow_timer_id.has_value());
    EXPECT_EQ(viewer->current_index, 1);
    EXPECT_TRUE(status().startsWith("File 2 of 3: 1.png"));
    EXPECT_EQ(viewer->slideshow_btn->text(), "▶ Play Slideshow");
    EXPECT_EQ(button_colour(), QColor("#f0f0f0"));
    // Longer than three default delays, so a tick that survived the stop would show up as a
    // changed index.
    timers->advance(10000);
    EXPECT_EQ(viewer->current_index, 1);
}

TEST_F(Slideshow, NextDuringARunKeepsThePrefixAndTheArmedTick) {
    open_pictures(5);
    viewer->toggle_slideshow();  // index 1, tick due at 3000
    timers->advance(1000);
    click(viewer->next_btn);
    EXPECT_EQ(viewer->current_index, 2);
    EXPECT_TRUE(status().startsWith(kPrefix));
    // Had the click re-armed the timer, this would be 4000; picture 2 is therefore shown for only
    // 2000 ms.
    EXPECT_EQ(timers->next_due(), 3000);
    timers->advance(2000);
    EXPECT_EQ(viewer->current_index, 3);
    EXPECT_TRUE(viewer->slideshow_running);
}

TEST_F(Slideshow, AResizeRefreshLeavesTheRunAlone) {
    open_pictures(3);
    viewer->toggle_slideshow();
    timers->advance(500);
    viewer->on_window_resize(nullptr);
    timers->advance(100);
    EXPECT_TRUE(status().startsWith(kPrefix));
    // At 600 ms the run's tick is still the earliest timer due, so the refresh neither replaced
    // nor postponed it.
    EXPECT_EQ(timers->next_due(), 3000);
}

TEST_F(Slideshow, SelectingARowStopsItAndShowsThatRow) {
    open_pictures(4);
    viewer->toggle_slideshow();
    // Rows count from 0, so row 3 is "File 4 of 4".
    click_row(3);
    EXPECT_FALSE(viewer->slideshow_running);
    EXPECT_EQ(viewer->current_index, 3);
    EXPECT_EQ(viewer->file_listbox->selected_rows(), std::vector<int>{3});
    EXPECT_TRUE(status().startsWith("File 4 of 4: 3.png"));
    EXPECT_EQ(timers->pending(), 0u);
}

TEST_F(Slideshow, AFilterChoiceStopsIt) {
    open_pictures(3);
    viewer->toggle_slideshow();
    // This filter still matches all three files, yet choosing it ends the run and goes back to the
    // first.
    pick(viewer->format_dropdown, "*.png");
    EXPECT_FALSE(viewer->slideshow_running);
    EXPECT_EQ(viewer->current_index, 0);
    EXPECT_TRUE(status().startsWith("File 1 of 3: "));
    EXPECT_EQ(viewer->slideshow_btn->text(), "▶ Play Slideshow");
    EXPECT_TRUE(viewer->slideshow_btn->isEnabled());

    viewer->toggle_slideshow();
    // No file matches, which leaves nothing to play and disables the button.
    pick(viewer->format_dropdown, "*.webp");
    EXPECT_FALSE(viewer->slideshow_running);
    EXPECT_FALSE(viewer->slideshow_btn->isEnabled());
}

TEST_F(Slideshow, OpenFolderStopsItBeforeTheDialogEvenWhenCancelled) {
    open_pictures(3);
    viewer->toggle_slideshow();
    // An empty answer is what the chooser returns for a cancelled dialog.
    chooser->answer.reset();
    viewer->open_folder();
    EXPECT_FALSE(viewer->slideshow_running);
    EXPECT_EQ(timers->pending(), 0u);
    EXPECT_TRUE(status().startsWith("File 2 of 3: "));
}

TEST_F(Slideshow, OpenFolderWithoutARunStillSetsTheStoppedLook) {
    open_pictures(2);
    chooser->answer.reset();
    viewer->open_folder();
    EXPECT_EQ(button_colour(), QColor("#f0f0f0"));
    EXPECT_TRUE(status().startsWith("File 1 of 2: "));
}

TEST_F(Slideshow, NothingToShowNothingToStart) {
    // No folder has been opened, so the start has to return without arming a timer or changing the
    // button.
    viewer->start_slideshow();
    EXPECT_FALSE(viewer->slideshow_running);
    EXPECT_EQ(timers->pending(), 0u);
    EXPECT_EQ(viewer->slideshow_btn->text(), "▶ Play Slideshow");
}

TEST_F(Slideshow, ATickAfterAStopShowsNothingAndArmsNothing) {
    open_pictures(3);
    // Called by hand with no run going, as a late timer callback would be.
    viewer->advance_slideshow();
    EXPECT_EQ(viewer->current_index, 0);
    EXPECT_EQ(timers->pending(), 0u);
}

TEST_F(Slideshow, AFailedPictureDoesNotStopIt) {
    folder.add("sample.png", "0.png");
    folder.add("truncated.png", "1.png");
    folder.add("sample.png", "2.png");
    open(folder.path());
    viewer->toggle_slideshow();
    // Compared whole: the error text carries no slideshow prefix even though the run continues.
    EXPECT_EQ(status(), "Error reading file: 1.png");
    EXPECT_TRUE(viewer->slideshow_running);
    timers->advance(3000);
    EXPECT_TRUE(status().startsWith(kPrefix + "File 3 of 3: 2.png"));
}

}  // namespace
}  // namespace lumaro::test
