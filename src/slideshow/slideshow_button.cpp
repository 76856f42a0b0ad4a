#include "slideshow/slideshow_button.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace lumaro {

QSize SlideshowButton::sizeHint() const {
    QSize hint = QPushButton::sizeHint();
    hint.setHeight(one_line_height());
    return hint;
}

QSize SlideshowButton::minimumSizeHint() const {
    QSize hint = QPushButton::minimumSizeHint();
    hint.setHeight(one_line_height());
    return hint;
}

// What QPushButton asks of the style for a text of one line in the button's primary font.
int SlideshowButton::one_line_height() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    return style()
        ->sizeFromContents(QStyle::CT_PushButton, &option, QSize(0, fontMetrics().height()), this)
        .height();
}

void SlideshowButton::paintEvent(QPaintEvent* event) {
    if (!testAttribute(Qt::WA_SetPalette)) {
        // No colour given yet: the style's own button.
        QPushButton::paintEvent(event);
        return;
    }
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    painter.drawControl(QStyle::CE_PushButtonBevel, option);

    // The face inside the frame's outline and its inner line, as the style leaves it.
    QColor face = palette().color(QPalette::Button);
    if (option.state & (QStyle::State_Sunken | QStyle::State_On)) face = face.darker(112);
    painter.fillRect(rect().adjusted(2, 2, -2, -2), face);

    QStyleOptionButton label = option;
    label.rect = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    painter.drawControl(QStyle::CE_PushButtonLabel, label);
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(option);
        focus.rect = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &option, this);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

}  // namespace lumaro
