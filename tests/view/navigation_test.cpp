/*
 * Checks how the current picture changes and what follows from it: stepping, selecting in the
 * list, keyboard focus, the slideshow and the delayed refresh after a resize. The tests drive the
 * buttons and the list with Qt's input events or call the viewer directly, and time passes for the
 * fake timers only through advance. current_index is the shared state they mostly compare.
 */
#include "support/viewer_harness.h"

namespace lumaro::test {
namespace {

class Navigation : public ViewerTest {
  protected:
    void open_pictures(int count) {
        // Up to ten pictures, the names sort alike as text and as numbers, so row i holds i.png,
        // as the status checks expect.
        for (int i = 0; i < count; ++i) folder.add("sample.png", std::to_string(i) + ".png");
        open(folder.path());
    }
    TempFolder folder;
};

TEST_F(Navigation, PreviousAndNextStopAtTheEnds) {
    open_pictures(5);
    const struct {
        int index;
        bool prev, next;
    } cases[] = {{0, false, true}, {2, true, true}, {4, true, false}};
    for (const auto& c : cases) {
        viewer->current_index = c.index;
        viewer->update_view();
        EXPECT_EQ(viewer->prev_btn->isEnabled(), c.prev) << c.index;
        EXPECT_EQ(viewer->next_btn->isEnabled(), c.next) << c.index;
    }
    // The loop ended on the last picture, where the button is disabled and a click would do
    // nothing, so the limit is tested by calling the method itself.
    viewer->show_next();
    EXPECT_EQ(viewer->current_index, 4);  // no wrap
    viewer->current_index = 0;
    viewer->update_view();
    viewer->show_prev();
    EXPECT_EQ(viewer->current_index, 0);

    click(viewer->next_btn);
    click(viewer->next_btn);
    EXPECT_EQ(viewer->current_index, 2);
    EXPECT_TRUE(status().startsWith("File 3 of 5: 2.png"));
    click(viewer->prev_btn);
    EXPECT_EQ(viewer->current_index, 1);
}

TEST_F(Navigation, ASinglePictureDisablesBoth) {
    open_pictures(1);
    EXPECT_FALSE(viewer->prev_btn->isEnabled());
    EXPECT_FALSE(viewer->next_btn->isEnabled());
    EXPECT_TRUE(status().startsWith("File 1 of 1: "));
}

TEST_F(Navigation, TheUsersSelectionShowsThatPicture) {
    open_pictures(4);
    click_row(2);
    EXPECT_EQ(viewer->current_index, 2);
    EXPECT_TRUE(status().startsWith("File 3 of 4: 2.png"));

    viewer->file_listbox->setFocus();
    QTest::keyClick(viewer->file_listbox, Qt::Key_Down);
    EXPECT_EQ(viewer->current_index, 3);
    QTest::keyClick(viewer->file_listbox, Qt::Key_Up);
    EXPECT_EQ(viewer->current_index, 2);
}

// "Open Folder" had the keyboard; after a folder opened, the list has it, so the arrow keys step
// at once instead of walking the keyboard on to the filter, where End or Page Down would
// switch the filter. A cancelled dialog leaves the keyboard where it was.
TEST_F(Navigation, AnOpenedFolderGivesItsListTheKeyboard) {
    for (int i = 0; i < 3; ++i) folder.add("sample.png", std::to_string(i) + ".png");
    // Uses the button instead of open(), since the focus a real click could take is what is being
    // tested.
    chooser->answer = folder.path();
    click(open_folder_button());
    EXPECT_EQ(root->focusWidget(), viewer->file_listbox);
    QTest::keyClick(root->focusWidget(), Qt::Key_Down);
    EXPECT_EQ(viewer->current_index, 1);

    // A cancelled choice leaves the keyboard where it was: the click does not take it.
    chooser->answer.reset();
    click(open_folder_button());
    EXPECT_EQ(root->focusWidget(), viewer->file_listbox);
}

TEST_F(Navigation, TheProgramsOwnSelectionIsNoUserSelection) {
    open_pictures(4);
    viewer->file_listbox->select_row(3);
    EXPECT_EQ(viewer->current_index, 0);

    // If it were, the slideshow's own refresh would stop it.
    viewer->start_slideshow();
    // Starting the show steps from 0 to 1 at once, and the 3000 ms then bring one more step, to 2.
    timers->advance(3000);
    EXPECT_TRUE(viewer->slideshow_running);
    EXPECT_EQ(viewer->current_index, 2);
}

TEST_F(Navigation, ClickingTheCurrentRowRefreshesIt) {
    open_pictures(3);
    viewer->start_slideshow();
    ASSERT_EQ(viewer->current_index, 1);
    // Row 1 is already the selected one, so this click changes no selection; it must stop the
    // slideshow all the same.
    click_row(1);
    EXPECT_FALSE(viewer->slideshow_running);
    EXPECT_TRUE(status().startsWith("File 2 of 3: "));
}

TEST_F(Navigation, ABurstOfResizesGivesOneRefreshAfterTheLast) {
    open_pictures(2);
    for (int i = 0; i < 10; ++i) {
        viewer->on_window_resize(nullptr);
        EXPECT_EQ(timers->pending(), 1u);
        timers->advance(30);
    }
    EXPECT_TRUE(timers->fired_at.empty());
    // The resizes came at 0, 30, ... 270 ms, each replacing the pending timer, and the loop left
    // the clock at 300. With a delay of 100 ms after the last, nothing may fire at 369 and the one
    // refresh is due at 370.
    timers->advance(69);
    EXPECT_TRUE(timers->fired_at.empty());
    timers->advance(1);
    EXPECT_EQ(timers->fired_at, std::vector<long long>{370});
}

TEST_F(Navigation, AResizedWindowIsRefittedAtTheNewSize) {
    open_pictures(2);
    const QSize old_area = area();
    viewer->show_next();
    root->resize(900, 500);
    QApplication::processEvents();
    // If the area had kept its size, new_key would name the entry cached before the resize and the
    // checks below would mean nothing.
    ASSERT_NE(area(), old_area);
    const CacheKey new_key{viewer->filtered_image_files[1], area().width(), area().height()};
    EXPECT_FALSE(viewer->image_cache.contains(new_key));
    timers->advance(100);
    EXPECT_TRUE(viewer->image_cache.contains(new_key));
    EXPECT_EQ(viewer->file_listbox->selected_rows(), std::vector<int>{1});
}

TEST_F(Navigation, ResizesWithNothingShownArmNothing) {
    viewer->on_window_resize(nullptr);
    EXPECT_EQ(timers->pending(), 0u);

    // The second way to have nothing shown: a folder is open, but the filter matches none of its
    // files.
    open_pictures(1);
    pick(viewer->format_dropdown, "*.webp");
    viewer->on_window_resize(nullptr);
    EXPECT_EQ(timers->pending(), 0u);
}

TEST_F(Navigation, ARefreshAfterTheListEmptiedChangesNothing) {
    open_pictures(1);
    viewer->on_window_resize(nullptr);
    pick(viewer->format_dropdown, "*.webp");
    timers->advance(100);
    // The timer armed before the filter changed does still fire, so the unchanged message shows
    // that the refresh copes with an empty list.
    EXPECT_EQ(timers->fired_at.size(), 1u);
    EXPECT_EQ(image_text(), "No images found matching selected filter.");
}

}  // namespace
}  // namespace lumaro::test
