#pragma once

#include <QLabel>
#include <QPixmap>
#include <QString>

namespace lumaro {

// The image area shows a picture or a text, never both; a screen reader names it after the
// file on show, or says the text.
inline void show_text(QLabel* area, const QString& text) {
    area->clear();
    area->setText(text);
    area->setAccessibleName(text);
}

// A text kept on one line however narrow the area: a long one is shortened in its middle on
// screen, where a file name's end (its extension) stays readable; a screen reader hears it whole.
inline void show_line(QLabel* area, const QString& text) {
    const int room = area->contentsRect().width();
    area->clear();
    area->setText(room > 1 ? area->fontMetrics().elidedText(text, Qt::ElideMiddle, room) : text);
    area->setAccessibleName(text);
}

inline void show_picture(QLabel* area, const QPixmap& picture, const QString& file_name) {
    area->setPixmap(picture);
    area->setAccessibleName(file_name);
}

}  // namespace lumaro
