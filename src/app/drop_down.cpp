#include "app/drop_down.h"

#include <QKeyEvent>
#include <QStyle>
#include <QStyleOptionComboBox>

#include "app/window_wait.h"

namespace lumaro {

DropDown::DropDown(int characters, QWidget* parent) : QComboBox(parent), characters_(characters) {
    // Only the width is ours. The height stays the one Qt gives a drop-down that keeps room for
    // an icon, as it always was: the toolbar row is as high as that, and the running slideshow
    // button, whose "⏸" comes from a taller font, fits in without the row (and so the picture
    // area) changing height.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(characters);
}

QSize DropDown::sizeHint() const {
    QSize hint = QComboBox::sizeHint();
    hint.setWidth(width_in_characters());
    return hint;
}

QSize DropDown::minimumSizeHint() const {
    QSize hint = QComboBox::minimumSizeHint();
    hint.setWidth(width_in_characters());
    return hint;
}

void DropDown::showPopup() {
    // Opened by a key or a click that waited for a load, the list opens after it, in turn.
    if (WindowWait* wait = WindowWait::of(this)) {
        wait->control("open list", [this] { QComboBox::showPopup(); });
    } else {
        QComboBox::showPopup();
    }
}

void DropDown::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Home:
        case Qt::Key_End:
            // The arrow keys open the list, where they move without picking.
            if (event->modifiers() & ~(Qt::AltModifier | Qt::KeypadModifier)) {
                event->ignore();
            } else {
                showPopup();
            }
            return;
        default:
            break;
    }
    // Space and F4 open the list too; a typed letter would pick the entry it starts.
    if (!event->text().isEmpty() && event->key() != Qt::Key_Space) {
        event->ignore();
        return;
    }
    QComboBox::keyPressEvent(event);
}

void DropDown::inputMethodEvent(QInputMethodEvent* event) { event->ignore(); }

void DropDown::wheelEvent(QWheelEvent* event) { event->ignore(); }

int DropDown::width_in_characters() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    option.currentText.clear();
    option.currentIcon = {};
    const QFontMetrics metrics = fontMetrics();
    const QSize empty =
        style()->sizeFromContents(QStyle::CT_ComboBox, &option, QSize(0, metrics.height()), this);
    return empty.width() + characters_ * metrics.averageCharWidth();
}

}  // namespace lumaro
