#pragma once

#include <QPushButton>

namespace lumaro {

// A push button whose background colour, once given through its palette, fills its face
// exactly. Fusion would turn the palette's button colour into a pale, desaturated gradient,
// and a style sheet would replace the button's frame and size along with its colour; here
// the style draws frame, text and size as for any other button.
class SlideshowButton final : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace lumaro
