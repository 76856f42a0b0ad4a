#pragma once

#include <QPushButton>

namespace lumaro {

// A push button whose background colour, once given through its palette, fills its face
// exactly. Fusion would turn the palette's button colour into a pale, desaturated gradient,
// and a style sheet would replace the button's frame and size along with its colour; here
// the style draws frame, text and size as for any other button.
//
// Its height is that of a button with one line of its own font, whatever its text: "⏸" comes
// from a taller fallback font, and the running button would otherwise stand taller than its
// neighbours and make the row jump at every start and stop. The width follows the text.
class SlideshowButton final : public QPushButton {
public:
    using QPushButton::QPushButton;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int one_line_height() const;
};

}  // namespace lumaro
