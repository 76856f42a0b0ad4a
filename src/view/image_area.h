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

inline void show_picture(QLabel* area, const QPixmap& picture, const QString& file_name) {
    area->setPixmap(picture);
    area->setAccessibleName(file_name);
}

}  // namespace lumaro
