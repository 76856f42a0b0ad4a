/*
 * Gathers the built-in drawings into one multi-size icon, the fallback for the theme lookup.
 */
#include "app/window_icon.h"

#include <QImage>
#include <QPixmap>

namespace lumaro {

QIcon window_icon() {
    QIcon drawn;
    for (const IconPixels& picture : window_icon_pixels()) {
        // Borrows the pixels without copying them; a row 16 wide spans 64 bytes.
        const QImage image(picture.rgba, picture.size, picture.size, picture.size * 4,
                           QImage::Format_RGBA8888);
        drawn.addPixmap(QPixmap::fromImage(image));
    }
    return QIcon::fromTheme(QStringLiteral("lumaro-viewer"), drawn);
}

}  // namespace lumaro
