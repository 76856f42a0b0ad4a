#include <algorithm>
#include <vips/vips8>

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
        for (QWidget* w :
             {static_cast<QWidget*>(viewer->prev_btn), static_cast<QWidget*>(viewer->next_btn),
              static_cast<QWidget*>(viewer->format_dropdown),
              static_cast<QWidget*>(viewer->slideshow_btn),
              static_cast<QWidget*>(viewer->delay_dropdown),
              static_cast<QWidget*>(viewer->path_entry),
              static_cast<QWidget*>(viewer->file_listbox),
              static_cast<QWidget*>(viewer->image_label),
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
            EXPECT_EQ(after.at(widget).width(), rect.width() + 200)
                << widget->accessibleName().toStdString();
        } else {
            EXPECT_EQ(after.at(widget).width(), rect.width())
                << widget->accessibleName().toStdString();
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

// The toolbar's controls from left to right, separators included.
std::vector<QWidget*> toolbar(QMainWindow* root, const LumaroViewer& viewer) {
    std::vector<QWidget*> row;
    for (auto* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->parentWidget() != root->centralWidget()) continue;
        if (w->y() < viewer.file_listbox->y() - 5) row.push_back(w);
    }
    std::sort(row.begin(), row.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
    return row;
}

// The window's minimum size keeps every control whole and the whole image area inside the
// window, below the toolbar and above the status line. Run at device pixel ratios of 1.5 and 2
// as well (tests/CMakeLists.txt).
TEST_F(Layout, TheWindowIsNeverNarrowerThanItsControls) {
    const auto row = toolbar(root.get(), *viewer);
    ASSERT_EQ(row.size(), 11u);
    std::vector<int> natural;
    for (auto* w : row) natural.push_back(w->width());

    resize_window(1, 1);
    const QSize smallest = root->size();
    EXPECT_EQ(smallest, root->minimumSize());
    for (std::size_t i = 0; i + 1 < row.size(); ++i) EXPECT_EQ(row[i]->width(), natural[i]) << i;
    EXPECT_GE(viewer->path_entry->width(), viewer->path_entry->minimumSizeHint().width());
    EXPECT_EQ(viewer->path_entry->geometry().right(), smallest.width() - 1 - 10 - 5);
    const QRect area = viewer->image_label->geometry();
    EXPECT_EQ(area.right(), smallest.width() - 1 - 10);
    EXPECT_GT(area.width(), 0);
    EXPECT_GE(area.top(), viewer->path_entry->geometry().bottom());
    EXPECT_LT(area.bottom(), viewer->status_bar->geometry().top());
    EXPECT_EQ(viewer->status_bar->geometry().bottom(), smallest.height() - 1);

    // The 500 x 300, and narrower still: the window stays at its minimum width.
    for (const QSize asked : {QSize(500, 300), QSize(200, 650)}) {
        resize_window(asked.width(), asked.height());
        EXPECT_EQ(root->width(), smallest.width());
        EXPECT_EQ(viewer->image_label->geometry().right(), smallest.width() - 1 - 10);
    }
    // Half of a 1920-pixel screen still holds it.
    EXPECT_LE(smallest.width(), 960);
}

// A window system may make a window narrower than its minimum all the same. The toolbar then
// gives way from the right: the path field first, then the controls before it; those left of
// the cut keep their width.
TEST_F(Layout, ANarrowWindowCutsTheToolbarFromTheRight) {
    root->setMinimumSize(1, 1);  // a minimum of 0 would be the layout's again
    const auto row = toolbar(root.get(), *viewer);
    ASSERT_EQ(row.size(), 11u);
    ASSERT_EQ(row.back(), viewer->path_entry);
    std::vector<int> natural;
    std::vector<int> natural_x;
    for (auto* w : row) {
        natural.push_back(w->width());
        natural_x.push_back(w->x());
    }

    for (int window_width : {960, 900, 700, 450, 240}) {
        SCOPED_TRACE(window_width);
        resize_window(window_width, 650);
        EXPECT_EQ(root->width(), window_width);
        EXPECT_LE(row.back()->geometry().right(), window_width - 10);
        std::size_t cut = 0;  // the first control that lost room
        while (cut < row.size() - 1 && row[cut]->width() == natural[cut]) ++cut;
        for (std::size_t i = cut + 1; i < row.size(); ++i) EXPECT_EQ(row[i]->width(), 0) << i;
        for (std::size_t i = 0; i <= cut; ++i) EXPECT_EQ(row[i]->x(), natural_x[i]) << i;
    }
    resize_window(960, 650);  // half of a 1920-pixel screen: only the path field is narrower
    for (std::size_t i = 0; i + 1 < row.size(); ++i) EXPECT_EQ(row[i]->width(), natural[i]) << i;
    EXPECT_GT(viewer->path_entry->width(), 0);
    EXPECT_LT(viewer->path_entry->width(), natural.back());
}

// A drop-down N characters wide is as wide as one with no text at all plus N average
// characters of its font; Qt's own measure uses 'X' and keeps room for an icon.
TEST_F(Layout, DropDownWidthsCountAverageCharacters) {
    struct Case {
        QComboBox* box;
        int characters;
    };
    for (const Case& c : {Case{viewer->format_dropdown, 22}, Case{viewer->delay_dropdown, 11}}) {
        SCOPED_TRACE(c.characters);
        QComboBox empty;
        empty.setFont(c.box->font());
        empty.addItem(QString());
        empty.setSizeAdjustPolicy(QComboBox::AdjustToContents);
        const int average = c.box->fontMetrics().averageCharWidth();
        EXPECT_EQ(c.box->width() - empty.sizeHint().width(), c.characters * average);
    }
}

// 10 pixels between the border and the text on the left and on the right: a text too long
// for the line is cut that far from the right border.
TEST_F(Layout, TheStatusLineKeepsItsInnerSpacingOnBothSides) {
    auto* bar = viewer->status_bar;
    bar->setText(QString(400, QChar(0x2588)));  // full blocks: ink from edge to edge
    QApplication::processEvents();
    const QImage shot = bar->grab().toImage();
    const int y = shot.height() / 2;
    auto is_text = [&](int x) { return qGray(shot.pixel(x, y)) < 0x80; };
    int first = 0;
    while (first < shot.width() && !is_text(first)) ++first;
    int last = shot.width() - 1;
    while (last >= 0 && !is_text(last)) --last;
    EXPECT_EQ(first, 1 + 10);                    // border, then spacing
    EXPECT_EQ(shot.width() - 1 - last, 1 + 10);  // the same on the right
}

// The 1-pixel sunken border is the line's outer edge: dark along the top and the left, light
// along the bottom and the right, with the line's background right inside it. (A framed label
// draws its frame inside its contents margins, which would put it 10 pixels in.)
TEST_F(Layout, TheStatusLinesBorderIsItsOuterEdge) {
    auto* bar = viewer->status_bar;
    const QImage shot = bar->grab().toImage();
    const int w = shot.width();
    const int h = shot.height();
    const QRgb dark = bar->palette().color(QPalette::Dark).rgb();
    const QRgb light = bar->palette().color(QPalette::Light).rgb();
    const QRgb face = QColor("#f0f0f0").rgb();
    ASSERT_NE(dark, face);
    ASSERT_NE(light, face);
    for (int x : {1, w / 2, w - 2}) {
        EXPECT_EQ(shot.pixel(x, 0), dark) << x;
        EXPECT_EQ(shot.pixel(x, 1), face) << x;
        EXPECT_EQ(shot.pixel(x, h - 2), face) << x;
        EXPECT_EQ(shot.pixel(x, h - 1), light) << x;
    }
    for (int y : {1, h / 2, h - 2}) {
        EXPECT_EQ(shot.pixel(0, y), dark) << y;
        for (int x = 1; x <= 10; ++x) EXPECT_EQ(shot.pixel(x, y), face) << x << "," << y;
        EXPECT_EQ(shot.pixel(w - 2, y), face) << y;
        EXPECT_EQ(shot.pixel(w - 1, y), light) << y;
    }
}

// A control cut to nothing in a narrow window takes no focus: Tab would land on it where nobody
// sees it, and Space would press it. It takes the focus again once it has width.
TEST_F(Layout, AControlCutToNothingTakesNoFocus) {
    const auto row = toolbar(root.get(), *viewer);
    std::vector<Qt::FocusPolicy> policies;
    for (auto* w : row) policies.push_back(w->focusPolicy());
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
    root->setMinimumSize(1, 1);  // as a window system that ignores it
    QPushButton* about = button("About");
    about->setFocus();
    ASSERT_TRUE(about->hasFocus());

    resize_window(450, 650);
    ASSERT_EQ(about->width(), 0);
    ASSERT_GT(viewer->next_btn->width(), 0);
    EXPECT_FALSE(about->hasFocus());
    for (std::size_t i = 0; i < row.size(); ++i) {
        EXPECT_EQ(row[i]->focusPolicy(), row[i]->width() == 0 ? Qt::NoFocus : policies[i]) << i;
    }
    for (int press = 0; press < 12; ++press) {
        QWidget* from = QApplication::focusWidget() ? QApplication::focusWidget() : root.get();
        QTest::keyClick(from, Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_GT(focus->width(), 0) << press << " " << focus->metaObject()->className();
    }

    resize_window(1100, 650);
    for (std::size_t i = 0; i < row.size(); ++i) EXPECT_EQ(row[i]->focusPolicy(), policies[i]) << i;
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
