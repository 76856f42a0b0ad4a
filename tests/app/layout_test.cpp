#include "support/viewer_harness.h"

namespace lumaro::test {
namespace {

class Layout : public ViewerTest {
protected:
    void resize_window(int w, int h) {
        root->resize(w, h);
        QApplication::processEvents();
    }
    std::map<QWidget*, QRect> geometries() const {
        std::map<QWidget*, QRect> g;
        for (QWidget* w : {static_cast<QWidget*>(viewer->prev_btn), static_cast<QWidget*>(viewer->next_btn),
                           static_cast<QWidget*>(viewer->format_dropdown), static_cast<QWidget*>(viewer->slideshow_btn),
                           static_cast<QWidget*>(viewer->delay_dropdown), static_cast<QWidget*>(viewer->path_entry),
                           static_cast<QWidget*>(viewer->file_listbox), static_cast<QWidget*>(viewer->image_label),
                           static_cast<QWidget*>(viewer->status_bar)}) {
            g[w] = w->geometry();
        }
        return g;
    }
};

TEST_F(Layout, WiderChangesOnlyThePathFieldAndTheImageArea) {
    const auto before = geometries();
    resize_window(1300, 650);
    const auto after = geometries();
    for (const auto& [widget, rect] : before) {
        const bool grows = widget == viewer->path_entry || widget == viewer->image_label ||
                           widget == viewer->status_bar;
        if (grows) {
            EXPECT_EQ(after.at(widget).width(), rect.width() + 200) << widget->accessibleName().toStdString();
        } else {
            EXPECT_EQ(after.at(widget).width(), rect.width()) << widget->accessibleName().toStdString();
        }
        EXPECT_EQ(after.at(widget).height(), rect.height());
    }
}

TEST_F(Layout, HigherChangesOnlyTheListAndTheImageArea) {
    const auto before = geometries();
    resize_window(1100, 800);
    const auto after = geometries();
    for (const auto& [widget, rect] : before) {
        const bool grows = widget == viewer->file_listbox || widget == viewer->image_label;
        EXPECT_EQ(after.at(widget).height(), rect.height() + (grows ? 150 : 0));
    }
    EXPECT_EQ(viewer->status_bar->geometry().bottom(), root->height() - 1);
}

TEST_F(Layout, TheStatusLineSpansTheBottomEdge) {
    const QRect bar = viewer->status_bar->geometry();
    EXPECT_EQ(bar.left(), 0);
    EXPECT_EQ(bar.right(), root->width() - 1);
    EXPECT_EQ(bar.bottom(), root->height() - 1);
}

TEST_F(Layout, InALowWindowTheMainAreaGivesWayFirst) {
    const int status_height = viewer->status_bar->height();
    const int toolbar_height = viewer->prev_btn->height();
    resize_window(1100, 150);
    EXPECT_EQ(viewer->status_bar->height(), status_height);
    EXPECT_EQ(viewer->prev_btn->height(), toolbar_height);
    EXPECT_EQ(viewer->status_bar->geometry().bottom(), root->height() - 1);
    EXPECT_LT(viewer->image_label->height(), 100);
}

TEST_F(Layout, ALongStatusTextIsCutNeverWrappedNorWidening) {
    const int min_width = root->minimumSizeHint().width();
    const int status_height = viewer->status_bar->height();
    viewer->status_bar->setText(QString(2000, 'W'));
    QApplication::processEvents();
    EXPECT_EQ(root->minimumSizeHint().width(), min_width);
    EXPECT_EQ(root->width(), 1100);
    EXPECT_EQ(viewer->status_bar->height(), status_height);
    resize_window(min_width, 650);
    EXPECT_EQ(root->width(), min_width);
}

TEST_F(Layout, APictureNeverHoldsTheWindowOpen) {
    TempFolder folder;
    folder.add("sample.png", "a.png");
    vips::VImage::black(3000, 2000).pngsave((folder.path() / "b.png").c_str());
    open(folder.path());
    QApplication::processEvents();
    const QSize minimum = root->minimumSizeHint();
    viewer->show_next();
    QApplication::processEvents();
    ASSERT_TRUE(shows_picture());
    EXPECT_EQ(root->minimumSizeHint(), minimum);
    resize_window(minimum.width(), 300);
    EXPECT_EQ(root->size(), QSize(minimum.width(), 300));
}

}  // namespace
}  // namespace lumaro::test
