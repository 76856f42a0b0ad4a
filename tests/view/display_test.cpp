/*
 * Checks what the viewer shows for the current file: the status line, the pixmap or error text,
 * and the cache entries behind them. Each test puts its files into a temporary folder first and
 * then opens it, which displays the first one. From there the tests set the viewer's fields and
 * call update_view, or step with its navigation methods, and compare the widgets and the cache
 * with what they expect.
 */
#include <filesystem>

#include <vips/vips8>

#include "support/viewer_harness.h"

namespace lumaro::test {
namespace {

class Display : public ViewerTest {
protected:
    void show_folder() { open(folder.path()); }
    TempFolder folder;
};

TEST_F(Display, TheStatusLineToTheCharacter) {
    folder.add("sample.png", "a.png");
    folder.add("sample.jpg", "b.jpg");
    folder.add("sample.png", "harbour.png");
    show_folder();
    // The index counts from zero and the status line from one, so 2 reads as "File 3 of 3".
    // Assigning it shows nothing until update_view runs.
    viewer->current_index = 2;
    viewer->update_view();
    EXPECT_EQ(status(),
              "File 3 of 3: harbour.png  |  Dimensions: 64 x 48 px  |  Zoom: 100%  |  "
              "Format: PNG  |  Size: 6.2 KB");
    EXPECT_EQ(viewer->image_label->alignment(), Qt::AlignCenter);
    // The fixture is smaller than the area and keeps its own size instead of being enlarged, hence
    // the zoom of 100%.
    EXPECT_EQ(viewer->image_label->pixmap().size(), QSize(64, 48));
    EXPECT_TRUE(image_text().isEmpty());
    EXPECT_EQ(viewer->image_label->accessibleName(), "harbour.png");  // what a screen reader says

    viewer->slideshow_running = true;  // the prefix follows the flag at display time
    viewer->update_view();
    EXPECT_TRUE(status().startsWith("[SLIDESHOW RUNNING]  File 3 of 3: harbour.png  |  "));
    viewer->slideshow_running = false;
}

TEST_F(Display, ABigPictureIsFittedIntoTheArea) {
    vips::VImage::black(2000, 1500).pngsave((folder.path() / "big.png").c_str());
    show_folder();
    const QSize pixmap = viewer->image_label->pixmap().size();
    // The side that limits the scale must fill the area and the other must stay within it. In an
    // area of 800 x 550, say, the factor is the smaller of 800/2000 and 550/1500, which gives
    // about 733 x 550.
    EXPECT_TRUE(pixmap.width() == area().width() || pixmap.height() == area().height());
    EXPECT_LE(pixmap.width(), area().width());
    EXPECT_LE(pixmap.height(), area().height());
    EXPECT_TRUE(status().contains("Dimensions: 2000 x 1500 px"));
}

TEST_F(Display, FailuresShowTheirMessageAndNameTheFile) {
    folder.add("sample.png", "a.png");
    folder.add("truncated.png", "b.png");
    folder.add("sample.png", "c.png");
    show_folder();
    executor->run_all();
    // Taken after the opening and before the step to b.png, so the comparison below covers that
    // step alone.
    const int queued_before = executor->submitted;

    viewer->show_next();
    EXPECT_FALSE(shows_picture());
    EXPECT_TRUE(image_text().startsWith("Error loading image:\n"));
    // Some reason must follow the heading, but its wording is left open here.
    EXPECT_GT(image_text().size(), QString("Error loading image:\n").size());
    EXPECT_EQ(status(), "Error reading file: b.png");
    EXPECT_EQ(viewer->image_label->accessibleName(), image_text());
    EXPECT_TRUE(viewer->prev_btn->isEnabled());
    EXPECT_TRUE(viewer->next_btn->isEnabled());
    EXPECT_EQ(viewer->file_listbox->selected_rows(), std::vector<int>{1});
    EXPECT_EQ(executor->submitted, queued_before);  // nothing is prepared around a failure

    viewer->slideshow_running = true;  // a failure's status line never has the prefix
    viewer->update_view();
    EXPECT_EQ(status(), "Error reading file: b.png");
    viewer->slideshow_running = false;
}

TEST_F(Display, AVanishedFileFailsButACachedOneStillShows) {
    const auto a = folder.add("sample.png", "a.png");
    const auto b = folder.add("sample.png", "b.png");
    show_folder();
    // Only a.png has been displayed so far, and this test never calls run_all, so the step to
    // b.png has to go to the disk and fail.
    std::filesystem::remove(a);
    std::filesystem::remove(b);
    viewer->show_next();
    EXPECT_EQ(image_text().toStdString(),
              "Error loading image:\n" +
                  std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_EQ(status(), "Error reading file: b.png");
    viewer->show_prev();
    EXPECT_TRUE(shows_picture());  // a.png's record was cached before it went
}

// The pixmap on screen shares the decoder's answer memory: it must keep it after the cache
// has let the picture go, and show the picture's own pixels.
TEST_F(Display, ThePictureOnScreenOutlivesItsCacheEntry) {
    folder.add("sample.png", "a.png");
    show_folder();
    // copy() takes the pixels into memory of its own. Without it, the image could share the
    // pixmap's memory, and the comparison below would prove nothing.
    const QImage before = viewer->image_label->pixmap().toImage().copy();
    ASSERT_EQ(before.size(), QSize(64, 48));
    viewer->image_cache.clear();
    EXPECT_EQ(viewer->image_label->pixmap().toImage(), before);
}

TEST_F(Display, AnAreaNotLaidOutYetUsesTheFallbackBox) {
    const auto a = folder.add("sample.png", "a.png");
    show_folder();
    for (const QSize reported : {QSize(1, 400), QSize(900, 0)}) {
        viewer->image_label->setFixedSize(reported);
        QApplication::processEvents();
        // Emptied in each round, or the 800 x 550 entry from the first size would satisfy the
        // check for the second.
        viewer->image_cache.clear();
        viewer->update_view();
        EXPECT_TRUE(viewer->image_cache.contains({a, 800, 550})) << reported.width();
    }
    // A width of 1 or a height of 0 brought the fallback above; 2 x 2 is already taken as a real
    // size.
    viewer->image_label->setFixedSize(2, 2);
    QApplication::processEvents();
    viewer->update_view();
    EXPECT_TRUE(viewer->image_cache.contains({a, 2, 2}));
}

TEST_F(Display, ShowingAgainAtTheSameSizeDoesNotLoadAgain) {
    const auto a = folder.add("sample.png", "a.png");
    show_folder();
    const CacheKey key{a, area().width(), area().height()};
    const PayloadPtr first = viewer->image_cache.look_up(key);
    ASSERT_NE(first, nullptr);
    viewer->update_view();
    // The same pointer means the same record; a second load would have put a new one under this
    // key.
    EXPECT_EQ(viewer->image_cache.look_up(key), first);

    viewer->image_label->setFixedSize(300, 200);
    QApplication::processEvents();
    viewer->update_view();
    EXPECT_TRUE(viewer->image_cache.contains({a, 300, 200}));
    EXPECT_EQ(viewer->image_cache.look_up(key), first);  // the old size stays too
}

TEST_F(Display, UpdateViewOutsideTheListChangesNothing) {
    folder.add("sample.png", "a.png");
    show_folder();
    pick(viewer->format_dropdown, "*.webp");
    const QString text = image_text();
    viewer->update_view();
    // Index 0 is already past the end when nothing is listed, so update_view has to compare with
    // the list's size and not just look for a negative index.
    viewer->current_index = 0;  // an index past an empty list
    viewer->update_view();
    EXPECT_EQ(image_text(), text);
    EXPECT_FALSE(viewer->next_btn->isEnabled());
    viewer->current_index = -1;
}

}  // namespace
}  // namespace lumaro::test
