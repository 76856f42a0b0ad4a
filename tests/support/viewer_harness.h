/*
 * Puts a viewer window on screen and lets a test act on it. The constructor passes three fakes to
 * the viewer inside Platform and keeps raw pointers to them, so a test can choose the dialog's
 * answer, advance the timers or run queued work itself. Results are read back from the viewer's
 * widgets.
 */
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/lumaro_viewer.h"
#include "support/fake_platform.h"
#include "support/temp_folder.h"
#include "view/file_list_view.h"

namespace lumaro::test {

// A shown viewer whose dialog, timers and worker pool are the test's.
class ViewerTest : public testing::Test {
protected:
    ViewerTest() {
        // Each fake is noted in its member in the same expression that gives it to a unique_ptr.
        // Ownership leaves with the moved platform, so the members must not be deleted.
        Platform platform;
        platform.chooser = std::unique_ptr<FolderChooser>(chooser = new FakeChooser);
        platform.timers = std::unique_ptr<TimerService>(timers = new FakeTimers);
        platform.executor = std::unique_ptr<TaskExecutor>(executor = new ManualExecutor);
        root = std::make_unique<QMainWindow>();
        viewer = std::make_unique<LumaroViewer>(root.get(), std::move(platform));
        root->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(root.get()));
        QApplication::processEvents();
    }

    ~ViewerTest() override {
        // The viewer was given root as a bare pointer, so it goes first. A derived fixture's
        // members, such as its TempFolder, are already destroyed here.
        viewer.reset();
        root.reset();
    }

    void open(const std::filesystem::path& folder) {
        chooser->answer = folder;
        viewer->open_folder();
    }

    // What a user's pick in a drop-down does.
    static void pick(QComboBox* box, const QString& text) {
        const int index = box->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        box->setCurrentIndex(index);
        // setCurrentIndex doesn't emit activated, which Qt keeps for a user's choice, so the
        // signal is sent by hand.
        Q_EMIT box->activated(index);
    }

    void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    QPushButton* button(const QString& text) const {
        for (auto* b : root->findChildren<QPushButton*>()) {
            if (b->text() == text) return b;
        }
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }
    QPushButton* open_folder_button() const { return button("Open Folder"); }

    void click_row(int row) {
        auto* list = viewer->file_listbox;
        // visualRect is in viewport coordinates, so the click goes to the viewport; the row must
        // be scrolled into view.
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    }

    QString status() const { return viewer->status_bar->text(); }
    QString image_text() const { return viewer->image_label->text(); }
    bool shows_picture() const { return !viewer->image_label->pixmap().isNull(); }
    QSize area() const { return viewer->image_label->size(); }

    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        auto* model = viewer->file_listbox->model();
        for (int r = 0; r < model->rowCount(); ++r) {
            names.push_back(model->index(r, 0).data().toString().toStdString());
        }
        return names;
    }

    FakeChooser* chooser = nullptr;
    FakeTimers* timers = nullptr;
    ManualExecutor* executor = nullptr;
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<LumaroViewer> viewer;
};

}  // namespace lumaro::test
