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
    // Opens only while nothing holds the main window: a screen reader's "press" opens the list
    // without any input event, which the hold would have kept away.
    void showPopup() override;

private:
    int width_in_characters() const;

    const int characters_;
};

}  // namespace lumaro
