/*
 * Pins down the viewer window as it stands before a folder is opened: its texts, enabled controls,
 * colours, spacing, Tab order and icon, and the filter and delay picks made ahead of the first
 * folder. The tests read the widgets and state that the shared fixture provides, and GoogleTest
 * constructs a new fixture object for each of them. Only the last test opens a folder, to show
 * that an earlier filter pick decides what gets listed.
 */
#include "support/viewer_harness.h"

namespace lumaro::test {
namespace {

// Goes by index, so the result keeps the box's order and any duplicates; a box without entries
// gives an empty list.
QStringList entries(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
}

using Startup = ViewerTest;

TEST_F(Startup, NoFolderState) {
    EXPECT_EQ(root->windowTitle(), "Lumaro Viewer");
    EXPECT_EQ(root->size(), QSize(1100, 650));
    EXPECT_EQ(image_text(), "No folder selected");
    EXPECT_FALSE(shows_picture());
    EXPECT_EQ(status(), "No folder loaded");
    EXPECT_TRUE(viewer->path_entry->text().isEmpty());
    EXPECT_TRUE(viewer->path_entry->isReadOnly());
    EXPECT_EQ(viewer->file_listbox->row_count(), 0);

    // With no pictures there is nothing to step through or play, while the two drop-downs stay
    // usable so that a pick can be made ahead of a folder.
    EXPECT_FALSE(viewer->prev_btn->isEnabled());
    EXPECT_FALSE(viewer->next_btn->isEnabled());
    EXPECT_FALSE(viewer->slideshow_btn->isEnabled());
    EXPECT_TRUE(viewer->format_dropdown->isEnabled());
    EXPECT_TRUE(viewer->delay_dropdown->isEnabled());
    EXPECT_EQ(viewer->prev_btn->text(), "◄ Previous");
    EXPECT_EQ(viewer->next_btn->text(), "Next ►");
    EXPECT_EQ(viewer->slideshow_btn->text(), "▶ Play Slideshow");

    // List equality covers order and length too, so adding, dropping or moving a format means
    // changing this list.
    EXPECT_EQ(entries(viewer->format_dropdown),
              (QStringList{"*.* (All Supported)", "*.avif", "*.bmp", "*.heic", "*.ico", "*.jfif",
                           "*.jp2", "*.jpeg", "*.jpg", "*.pcx", "*.png", "*.ppm", "*.tga",
                           "*.tif", "*.tiff", "*.webp"}));
    // The text in the box and the variable behind it are separate values, so both are checked for
    // the same default.
    EXPECT_EQ(viewer->format_dropdown->currentText(), "*.* (All Supported)");
    EXPECT_EQ(viewer->filter_var.get(), "*.* (All Supported)");
    EXPECT_EQ(entries(viewer->delay_dropdown),
              (QStringList{"2 Seconds", "3 Seconds", "4 Seconds", "5 Seconds", "6 Seconds"}));
    EXPECT_EQ(viewer->delay_dropdown->currentText(), "3 Seconds");
    EXPECT_EQ(viewer->delay_var.get(), "3 Seconds");

    // -1 stands for no picture, since 0 is already the first one.
    EXPECT_EQ(viewer->current_index, -1);
    EXPECT_TRUE(viewer->selected_folder.empty());
    EXPECT_EQ(viewer->image_cache.size(), 0u);
    EXPECT_EQ(executor->submitted, 0);  // nothing is read or decoded at start-up
}

TEST_F(Startup, ToolbarAndStatusLook) {
    const QFont font = viewer->status_bar->font();
    // QFont reports the family that was asked for, not the one the system substitutes, so this
    // holds where Helvetica isn't installed.
    EXPECT_EQ(font.family(), "Helvetica");
    EXPECT_EQ(font.pointSize(), 9);
    EXPECT_TRUE(font.bold());
    EXPECT_EQ(viewer->status_bar->palette().color(QPalette::Window), QColor("#f0f0f0"));
    EXPECT_EQ(viewer->status_bar->palette().color(QPalette::WindowText), QColor("#222222"));
    EXPECT_EQ(viewer->image_label->palette().color(QPalette::Window), QColor("#1e1e1e"));
    EXPECT_EQ(viewer->image_label->palette().color(QPalette::WindowText), QColor("#ffffff"));
    EXPECT_EQ(viewer->path_entry->palette().color(QPalette::Base), QColor("#ffffff"));
    EXPECT_EQ(viewer->path_entry->palette().color(QPalette::Text), QColor("#333333"));
    EXPECT_EQ(viewer->file_listbox->width(), 200);

    // Left to right, as a user reads the toolbar.
    const std::vector<QWidget*> row{viewer->prev_btn, viewer->next_btn, viewer->format_dropdown,
                                    viewer->slideshow_btn, viewer->delay_dropdown,
                                    viewer->path_entry};
    for (std::size_t i = 1; i < row.size(); ++i) {
        EXPECT_LT(row[i - 1]->geometry().right(), row[i]->geometry().left());
    }
    // QRect's right() is the last column inside the rectangle, hence the extra 1: a button ending
    // at column 99 and the next starting at 110 have 10 free columns between them.
    EXPECT_EQ(viewer->next_btn->geometry().left() - viewer->prev_btn->geometry().right() - 1, 10);
}

TEST_F(Startup, TabMovesThroughTheToolbarThenTheList) {
    std::vector<QWidget*> chain;
    QWidget* first = button("Open Folder");
    // The focus chain is a ring, so the walk ends on coming back to the first button; the empty
    // check lets it start there. Walking the chain instead of pressing Tab also finds the step and
    // slideshow buttons, which are disabled now and which Tab would skip.
    for (QWidget* w = first; chain.empty() || w != first; w = w->nextInFocusChain()) {
        // The chain also holds widgets that Tab doesn't stop at, which the policy bit filters out.
        if ((w->focusPolicy() & Qt::TabFocus) && w->window() == root.get()) chain.push_back(w);
    }
    const std::vector<QWidget*> expected{button("Open Folder"), viewer->prev_btn, viewer->next_btn,
                                         viewer->format_dropdown, viewer->slideshow_btn,
                                         viewer->delay_dropdown, button("About"),
                                         viewer->path_entry, viewer->file_listbox};
    EXPECT_EQ(chain, expected);
}

// The window carries the program's icon (data/lumaro-viewer.svg), also when it runs from the
// build tree: a dark frame round a sky, with a yellow sun.
TEST_F(Startup, TheWindowShowsTheProgramsIcon) {
    // A ratio of 1.0 keeps the image at 64 x 64 real pixels on dense screens too, so the
    // coordinates below hold.
    const QImage icon = root->windowIcon().pixmap(QSize(64, 64), 1.0).toImage();
    ASSERT_EQ(icon.size(), QSize(64, 64));
    // Allows for smoothing when the drawing is rendered: a channel of 30, as in #1e1e1e, may come
    // out as 22 to 38.
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 &&
               std::abs(a.blue() - b.blue()) <= 8;
    };
    EXPECT_EQ(icon.pixelColor(1, 1).alpha(), 0);                   // outside the frame
    EXPECT_TRUE(near(icon.pixelColor(5, 32), QColor("#1e1e1e")));  // the frame
    EXPECT_TRUE(near(icon.pixelColor(43, 22), QColor("#ffcc33")));  // the sun
    const QColor sky = icon.pixelColor(20, 16);
    // Asks only for a clear lead of blue over red, so the exact shade of the sky is left open.
    EXPECT_GT(sky.blue(), sky.red() + 40) << sky.name().toStdString();
}

TEST_F(Startup, FilterAndDelayPicksSurviveUntilUsed) {
    pick(viewer->format_dropdown, "*.png");
    EXPECT_EQ(viewer->filter_var.get(), "*.png");
    EXPECT_EQ(image_text(), "No folder selected");  // no folder yet: nothing else happens
    pick(viewer->delay_dropdown, "6 Seconds");
    EXPECT_EQ(viewer->delay_var.get(), "6 Seconds");

    TempFolder folder;
    folder.add("sample.png");
    folder.add("sample.jpg");
    open(folder.path());
    // The JPEG is left out, so the pick made before the folder was opened is applied to it.
    EXPECT_EQ(listed(), std::vector<std::string>{"sample.png"});
    EXPECT_EQ(viewer->format_dropdown->currentText(), "*.png");
}

}  // namespace
}  // namespace lumaro::test
