#include <QFile>
#include <QFileDialog>
#include <QTimer>
#include <qpa/qwindowsysteminterface.h>

#include <cstdlib>
#include <functional>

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

// Runs `answer` on the real dialog once it is up, after noting the folder it opened in.
void on_dialog(std::filesystem::path* opened_in, std::function<void(QFileDialog*)> answer) {
    QTimer::singleShot(0, [opened_in, answer = std::move(answer)] {
        QFileDialog* dialog = open_dialog();
        ASSERT_NE(dialog, nullptr);
        *opened_in = QFile::encodeName(dialog->directory().absolutePath()).toStdString();
        answer(dialog);
    });
}

std::filesystem::path real_path(const std::filesystem::path& folder) {
    std::error_code ignored;
    return std::filesystem::canonical(folder, ignored);
}

// The dialog opens where the user left it: in the folder chosen last, picked from its parent's
// list as a person picks it (Qt itself would remember the parent), or where a cancelled one
// stood, or the nearest folder above that which is still there.
TEST(FolderChooser, OpensWhereTheUserLeftIt) {
    TempFolder root;
    const auto chosen = root.path() / "chosen";
    const auto visited = root.path() / "visited";
    std::filesystem::create_directories(chosen);
    std::filesystem::create_directories(visited / "deeper");
    QWidget parent;
    parent.show();
    auto chooser = make_qt_folder_chooser();
    std::filesystem::path opened_in;

    on_dialog(&opened_in, [&](QFileDialog* dialog) {
        dialog->selectFile(QString::fromStdString(chosen.string()));
        QMetaObject::invokeMethod(dialog, "accept");
    });
    const auto answer = chooser->choose_folder(&parent);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(real_path(*answer), real_path(chosen));

    on_dialog(&opened_in, [&](QFileDialog* dialog) {
        dialog->setDirectory(QString::fromStdString((visited / "deeper").string()));
        dialog->reject();
    });
    EXPECT_FALSE(chooser->choose_folder(&parent).has_value());
    EXPECT_EQ(real_path(opened_in), real_path(chosen)) << opened_in;

    on_dialog(&opened_in, [](QFileDialog* dialog) { dialog->reject(); });
    chooser->choose_folder(&parent);
    EXPECT_EQ(real_path(opened_in), real_path(visited / "deeper")) << opened_in;

    std::filesystem::remove_all(visited);
    on_dialog(&opened_in, [](QFileDialog* dialog) { dialog->reject(); });
    chooser->choose_folder(&parent);
    EXPECT_EQ(real_path(opened_in), real_path(root.path())) << opened_in;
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
