#pragma once

#include <QLabel>

namespace lumaro {

// A one-line label with a 1-pixel sunken border along its outer edge and fixed spacing between
// that border and the text. A framed QLabel draws its frame inside its contents margins, so
// spacing given as margins would move the border inward, off the edge of the line; here the
// margins hold border and spacing, and the border is drawn around the whole label.
//
// The line's background is light whatever the desktop's colours, so its border takes the
// shades of the style's own light palette, not the desktop's.
class StatusLine final : public QLabel {
public:
    StatusLine(const QString& text, int horizontal_spacing, int vertical_spacing, QWidget* parent);

    static constexpr int border = 1;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace lumaro
