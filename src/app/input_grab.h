#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace lumaro {

// Keeps the pointer and the keyboard away from the main window for as long as `owner` (a
// window of the program above it: the About window, the folder chooser) lives, and raises the
// owner when the main window is clicked. Modality itself will not do: Qt drops the window
// manager's close request (WM_DELETE_WINDOW) to a window that a modal one blocks,
// window-modal or application-modal, and the main window's close control must end the
// program whatever is open above it.
//
// Input events are only one way in. The accessibility bus reaches a control without any: a
// screen reader's "press" clicks a button and a row's "select" selects it. So whatever a
// control of the main window calls also asks holds() first (WindowWait::control).
class MainWindowInputGrab final : public QObject {
  public:
    MainWindowInputGrab(QWidget* main_window, QWidget* owner);
    ~MainWindowInputGrab() override;

    // Whether a grab on `main_window` lives.
    static bool holds(const QWidget* main_window);

    bool eventFilter(QObject* receiver, QEvent* event) override;

  private:
    bool in_main_window(QObject* receiver) const;

    QPointer<QWidget> main_window_;
    QWidget* owner_;
};

}  // namespace lumaro
