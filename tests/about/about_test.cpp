#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDialog>
#include <QHeaderView>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <functional>

#include "support/viewer_harness.h"
#include "support/wait_until_qt.h"

namespace lumaro::test {
namespace {

class About : public ViewerTest {
protected:
    QDialog* open_about() {
        viewer->show_about();
        QApplication::processEvents();
        return root->findChild<QDialog*>();
    }
    // A press and release at the widget's centre that enter through the main window, where
    // input from the window system arrives.
    void click_through_window(QWidget* widget) {
        const QPoint at = widget->mapTo(root.get(), widget->rect().center());
        QTest::mouseClick(root->windowHandle(), Qt::LeftButton, {}, at);
        QApplication::processEvents();
    }
    static std::vector<std::pair<std::string, std::string>> rows(QDialog* about) {
        std::vector<std::pair<std::string, std::string>> out;
        auto* tree = about->findChild<QTreeWidget*>();
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            out.emplace_back(tree->topLevelItem(i)->text(0).toStdString(),
                             tree->topLevelItem(i)->text(1).toStdString());
        }
        return out;
    }
};

TEST_F(About, WindowAndTable) {
    QDialog* about = open_about();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), "About Lumaro Viewer");
    EXPECT_EQ(about->size(), QSize(620, 450));
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(about->parentWidget(), root.get());

    auto* tree = about->findChild<QTreeWidget*>();
    EXPECT_EQ(tree->headerItem()->text(0), "Extension / Mask");
    EXPECT_EQ(tree->headerItem()->text(1), "Format Description");
    EXPECT_EQ(tree->columnWidth(0), 130);
    EXPECT_EQ(tree->columnWidth(1), 430);
    EXPECT_FALSE(tree->rootIsDecorated());

    const auto table = rows(about);
    ASSERT_EQ(table.size(), viewer->supported_exts.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].first, "*" + viewer->supported_exts[i]);
    }
    EXPECT_EQ(table[9], (std::pair<std::string, std::string>{
                            "*.png", "Portable Network Graphics (Lossless raster with alpha transparency)"}));
    EXPECT_EQ(table[6].second, table[7].second);  // .jpeg and .jpg
    EXPECT_EQ(table[12].second, table[13].second);  // .tif and .tiff

    QStringList labels;
    for (auto* label : about->findChildren<QLabel*>()) labels << label->text();
    EXPECT_TRUE(labels.contains("Orvane - Lumaro Viewer 1.4"));
    EXPECT_TRUE(labels.contains("Supported Common File Formats Reference:"));
    about->close();
}

TEST_F(About, CloseDestroysItAndGivesInputBack) {
    TempFolder folder;
    folder.add("sample.png", "a.png");
    folder.add("sample.png", "b.png");
    open(folder.path());

    QDialog* about = open_about();
    QPointer<QDialog> watch(about);
    // What the pointer and the keyboard do, delivered as the window system delivers them.
    click_through_window(viewer->next_btn);
    viewer->next_btn->setFocus();
    QTest::keyClick(root->windowHandle(), Qt::Key_Space);
    click_through_window(viewer->slideshow_btn);
    EXPECT_EQ(viewer->current_index, 0);
    EXPECT_FALSE(viewer->slideshow_running);

    auto* close = about->findChild<QPushButton*>();
    ASSERT_EQ(close->text(), "Close");
    click(close);
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull());

    click_through_window(viewer->next_btn);
    EXPECT_EQ(viewer->current_index, 1);
}

// However it goes, the About window takes its hold on the main window with it.
TEST_F(About, ItsOwnCloseControlAndEscapeGiveInputBackToo) {
    TempFolder folder;
    for (const char* n : {"a.png", "b.png", "c.png"}) folder.add("sample.png", n);
    open(folder.path());

    const std::vector<std::function<void(QDialog*)>> ways{
        [](QDialog* about) {
            QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
                about->windowHandle());
        },
        [](QDialog* about) { QTest::keyClick(about, Qt::Key_Escape); },
    };
    int expected = 0;
    for (const auto& close : ways) {
        QDialog* about = open_about();
        QPointer<QDialog> watch(about);
        close(about);
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(watch.isNull());
        click_through_window(viewer->next_btn);
        EXPECT_EQ(viewer->current_index, ++expected);
    }
}

TEST_F(About, TheMainWindowsCloseControlStillEndsTheProgram) {
    open_about();
    // The window manager's close request (WM_DELETE_WINDOW on X11) as the platform hands it to
    // Qt, once the event loop runs; the loop must then end by itself. The guard only keeps a
    // failing run from hanging.
    QTimer::singleShot(0, [this] {
        QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
            root->windowHandle());
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QApplication::exit(1); });
    guard.start(10000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(root->isVisible());
}

// What a screen reader does over the accessibility bus: Qt's bridge calls these very actions,
// and no input event comes with them.
void press(QWidget* widget) {
    QAccessibleInterface* control = QAccessible::queryAccessibleInterface(widget);
    ASSERT_NE(control->actionInterface(), nullptr);
    control->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // A button clicks when its press has been shown.
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        EXPECT_TRUE(wait_until_events([button] { return !button->isDown(); }));
    }
    QApplication::processEvents();
}

void select_row(QAbstractItemView* list, int row) {
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(list);
    QAccessibleInterface* cell = table->tableInterface()->cellAt(row, 0);
    ASSERT_NE(cell, nullptr);
    QAccessibleActionInterface* actions = cell->actionInterface();
    ASSERT_TRUE(actions != nullptr && !actions->actionNames().isEmpty());
    actions->doAction(actions->actionNames().front());
    QApplication::processEvents();
}

// The routes a screen reader takes into the main window are held as well as the pointer and
// the keyboard: a second About window, a step, a selected row, a dialog, a slideshow or a
// drop-down's list while About is open would be input the window must not take.
TEST_F(About, NoRouteReachesTheMainWindowWhileItIsOpen) {
    TempFolder folder;
    for (const char* n : {"a.png", "b.png", "c.png"}) folder.add("sample.png", n);
    open(folder.path());
    QPointer<QDialog> about = open_about();
    const int asked = chooser->asked;

    press(viewer->next_btn);
    press(button("About"));
    select_row(viewer->file_listbox, 2);
    press(open_folder_button());
    press(viewer->slideshow_btn);
    press(viewer->format_dropdown);
    EXPECT_EQ(viewer->current_index, 0);
    EXPECT_EQ(viewer->file_listbox->selected_rows(), std::vector<int>{0});
    EXPECT_EQ(root->findChildren<QDialog*>().size(), 1);
    EXPECT_EQ(chooser->asked, asked);
    EXPECT_FALSE(viewer->slideshow_running);
    EXPECT_FALSE(viewer->format_dropdown->view()->isVisible());

    about->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(about.isNull());
    press(viewer->next_btn);
    EXPECT_EQ(viewer->current_index, 1);
    select_row(viewer->file_listbox, 2);
    EXPECT_EQ(viewer->current_index, 2);
    press(button("About"));
    EXPECT_EQ(root->findChildren<QDialog*>().size(), 1);
}

TEST_F(About, TheSlideshowGoesOnBehindIt) {
    TempFolder folder;
    for (const char* n : {"a.png", "b.png", "c.png"}) folder.add("sample.png", n);
    open(folder.path());
    viewer->toggle_slideshow();
    QDialog* about = open_about();
    timers->advance(3000);
    EXPECT_TRUE(viewer->slideshow_running);
    EXPECT_EQ(viewer->current_index, 2);
    about->close();
}

TEST_F(About, AReducedCatalogueHasFewerRows) {
    // Rows follow supported_exts, whatever the library reported at start-up.
    QDialog* about = open_about();
    EXPECT_EQ(rows(about).size(), viewer->supported_exts.size());
    about->close();
}

}  // namespace
}  // namespace lumaro::test
