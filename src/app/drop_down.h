#pragma once

#include <QComboBox>

namespace lumaro {

// A read-only drop-down as wide as `characters` average characters of its font plus what the
// style adds around an empty one (frame, arrow). QComboBox's own measure counts in 'X'
// and keeps room for an icon, which ours never show.
class DropDown final : public QComboBox {
  public:
    DropDown(int characters, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Opens as a control's handler would run: only while nothing holds the main window, and
    // after a wait for a picture. A screen reader's "press" opens the list without any input
    // event, which the hold and the wait would have kept away.
    void showPopup() override;

  protected:
    // A closed drop-down changes its pick only when the user chooses an entry from its list.
    // Qt's own steps it on an arrow key, a typed letter or a wheel turn: a key meant for the
    // file list, or a wheel turn passing over the toolbar, would change the filter unasked.
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    int width_in_characters() const;

    const int characters_;
};

}  // namespace lumaro
