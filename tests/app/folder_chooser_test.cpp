#include <QFileDialog>
#include <QTimer>

#include <cstdlib>

#include "support/viewer_harness.h"

namespace lumaro::test {
namespace {

// Answers the real dialog once it is up: picks `folder`, or cancels when it is empty.
void answer_dialog(const std::filesystem::path& folder) {
    QTimer::singleShot(0, [folder] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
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

}  // namespace
}  // namespace lumaro::test
