#include <QFileDialog>
#include <QTimer>
#include <qpa/qwindowsysteminterface.h>

#include <cstdlib>

#include "app/input_grab.h"
#include "support/viewer_harness.h"

namespace lumaro::test {
namespace {

QFileDialog* open_dialog() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(window);
        if (dialog != nullptr && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

// Answers the real dialog once it is up: picks `folder`, or cancels when it is empty.
void answer_dialog(const std::filesystem::path& folder) {
    QTimer::singleShot(0, [folder] {
        QFileDialog* dialog = open_dialog();
        ASSERT_NE(dialog, nullptr);
        if (folder.empty()) {
            dialog->reject();
        } else {
            dialog->setDirectory(QString::fromStdString(folder.string()));
            QMetaObject::invokeMethod(dialog, "accept");
        }
    });
}

// Qt's folder dialog keeps its history and last folder in a settings file of Qt's own under
// the user's configuration folder. The program writes nothing, so that folder stays empty
// whatever the user does in the dialog.
TEST(FolderChooser, TheDialogLeavesNoSettingsBehind) {
    TempFolder config;
    TempFolder pictures;
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);

    QWidget parent;
    parent.show();
    auto chooser = make_qt_folder_chooser();

    answer_dialog(pictures.path());
    const auto chosen = chooser->choose_folder(&parent);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(std::filesystem::canonical(*chosen), std::filesystem::canonical(pictures.path()));

    answer_dialog({});
    EXPECT_FALSE(chooser->choose_folder(&parent).has_value());

    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(std::filesystem::is_empty(config.path()))
        << std::filesystem::directory_iterator(config.path())->path();
}

// The dialog holds the window it was opened for as the About window does, without being modal:
// Qt would drop the window manager's close request to a window that a modal one blocks. So
// the main window's close control ends the program while the dialog is open, and the question
// gets no answer.
TEST(FolderChooser, TheMainWindowsCloseControlEndsTheProgramWhileItIsOpen) {
    QWidget main_window;
    main_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_window));
    auto chooser = make_qt_folder_chooser();

    std::optional<std::filesystem::path> chosen;
    QTimer::singleShot(0, [&] { chosen = chooser->choose_folder(&main_window); });
    // Runs once the dialog is up, inside the event loop that waits for its answer.
    bool held = false;
    QTimer::singleShot(0, [&] {
        QFileDialog* dialog = open_dialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_FALSE(dialog->isModal());
        held = MainWindowInputGrab::holds(&main_window);
        // The window manager's close request (WM_DELETE_WINDOW on X11), as the platform hands
        // it to Qt.
        QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
            main_window.windowHandle());
    });
    // The guard only keeps a failing run from hanging.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (QFileDialog* dialog = open_dialog()) dialog->reject();
        QApplication::exit(1);
    });
    guard.start(10000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(held);
    EXPECT_FALSE(main_window.isVisible());
    EXPECT_FALSE(chosen.has_value());
    EXPECT_FALSE(MainWindowInputGrab::holds(&main_window));
}

}  // namespace
}  // namespace lumaro::test
