// Where the keyboard goes: keys are sent to the window as the window system sends them, so each
// reaches whichever control holds the keyboard at the time.

#include <QAbstractItemView>
#include <QWheelEvent>

#include "support/viewer_harness.h"

namespace lumaro::test {
namespace {

class Keyboard : public ViewerTest {
  protected:
    void SetUp() override {
        for (int i = 0; i < 4; ++i) folder.add("sample.png", std::to_string(i) + ".png");
        open(folder.path());
        root->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
        viewer->file_listbox->setFocus();
    }

    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(root->windowHandle(), key, modifiers);
        QApplication::processEvents();
    }

    TempFolder folder;
};

TEST_F(Keyboard, AClickOnAToolbarButtonLeavesTheKeyboardOnTheList) {
    for (QPushButton* step : {viewer->next_btn, viewer->prev_btn, viewer->next_btn}) click(step);
    ASSERT_EQ(viewer->current_index, 1);
    EXPECT_EQ(QApplication::focusWidget(), viewer->file_listbox);
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    EXPECT_EQ(viewer->current_index, 3);
    EXPECT_EQ(viewer->filter_var.get(), viewer->format_dropdown->itemText(0));
    EXPECT_EQ(listed().size(), 4u);
}

// Neither an arrow key, a typed letter nor a wheel turn changes a closed drop-down's pick; the
// arrow keys open its list instead.
TEST_F(Keyboard, AClosedDropDownKeepsItsPick) {
    const struct {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool opens;
    } cases[] = {
        {"Down", Qt::Key_Down, {}, true},
        {"Up", Qt::Key_Up, {}, true},
        {"Page Down", Qt::Key_PageDown, {}, true},
        {"End", Qt::Key_End, {}, true},
        {"Home", Qt::Key_Home, {}, true},
        {"Alt+Down", Qt::Key_Down, Qt::AltModifier, true},
        {"a letter", Qt::Key_A, {}, false},
        {"Ctrl+Down", Qt::Key_Down, Qt::ControlModifier, false},
    };
    for (QComboBox* box : {viewer->format_dropdown, viewer->delay_dropdown}) {
        // In the middle of its entries, where a step either way would be a change.
        pick(box, box->itemText(2));
        const QString chosen = box->currentText();
        const std::vector<std::string> shown = listed();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " on " + box->accessibleName().toStdString());
            box->setFocus();
            key(c.key, c.modifiers);
            EXPECT_EQ(box->view()->isVisible(), c.opens);
            box->hidePopup();
            EXPECT_EQ(box->currentText(), chosen);
            EXPECT_EQ(listed(), shown);
        }
        const QPointF middle = QRectF(box->rect()).center();
        for (int turn : {-120, 120}) {
            QWheelEvent wheel(middle, box->mapToGlobal(middle), {}, {0, turn}, Qt::NoButton, {},
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(box, &wheel);
            EXPECT_EQ(box->currentText(), chosen) << turn;
        }
    }
    EXPECT_EQ(viewer->filter_var.get(), viewer->format_dropdown->itemText(2));
    EXPECT_EQ(viewer->delay_var.get(), viewer->delay_dropdown->itemText(2));
}

// Space on "Next ►" steps to the last picture, where the button is disabled: the keyboard goes
// to the list, not on along the row to the filter, and Up steps back.
TEST_F(Keyboard, ADisabledButtonHandsTheKeyboardToTheList) {
    viewer->next_btn->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 3; ++i) key(Qt::Key_Space);
    ASSERT_EQ(viewer->current_index, 3);
    ASSERT_FALSE(viewer->next_btn->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), viewer->file_listbox);
    key(Qt::Key_Space);
    EXPECT_FALSE(viewer->format_dropdown->view()->isVisible());
    key(Qt::Key_Up);
    EXPECT_EQ(viewer->current_index, 2);

    // A filter that leaves nothing disables all three steps the same way.
    viewer->slideshow_btn->setFocus(Qt::TabFocusReason);
    pick(viewer->format_dropdown, "*.avif");
    ASSERT_FALSE(viewer->slideshow_btn->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), viewer->file_listbox);
}

// Tab still reaches every toolbar control, in the order of the row.
TEST_F(Keyboard, TabReachesTheToolbarInOrder) {
    viewer->current_index = 1;
    viewer->update_view();  // both steps enabled
    std::vector<QWidget*> reached;
    for (int i = 0; i < 10 && (reached.empty() || reached.back() != viewer->file_listbox); ++i) {
        key(Qt::Key_Tab);
        reached.push_back(QApplication::focusWidget());
    }
    const std::vector<QWidget*> row = {
        button("Open Folder"),   viewer->prev_btn,      viewer->next_btn,
        viewer->format_dropdown, viewer->slideshow_btn, viewer->delay_dropdown,
        button("About"),         viewer->path_entry,    viewer->file_listbox};
    EXPECT_EQ(reached, row);
}

}  // namespace
}  // namespace lumaro::test
