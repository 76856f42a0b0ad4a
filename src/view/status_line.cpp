#include "view/status_line.h"

#include <QFrame>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace lumaro {

StatusLine::StatusLine(const QString& text, int horizontal_spacing, int vertical_spacing,
                       QWidget* parent)
    : QLabel(text, parent) {
    setFrameStyle(QFrame::NoFrame);
    // Margin and indent stay 0: an indent pads only the side the text is aligned to.
    setMargin(0);
    setIndent(0);
    setContentsMargins(border + horizontal_spacing, border + vertical_spacing,
                       border + horizontal_spacing, border + vertical_spacing);
    QPalette shades = palette();
    const QPalette light = style()->standardPalette();
    for (QPalette::ColorRole shade : {QPalette::Light, QPalette::Dark}) {
        shades.setColor(shade, light.color(QPalette::Active, shade));
    }
    setPalette(shades);
}

void StatusLine::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    // The border a QFrame with a sunken panel of this width draws, around the whole label.
    QPainter painter(this);
    QStyleOptionFrame option;
    option.initFrom(this);
    option.rect = rect();
    option.frameShape = QFrame::Panel;
    option.state |= QStyle::State_Sunken;
    option.lineWidth = border;
    option.midLineWidth = 0;
    style()->drawControl(QStyle::CE_ShapedFrame, &option, &painter, this);
}

}  // namespace lumaro
