#include "view/picture_image.h"

namespace lumaro {

QImage wrap_picture(const Picture& picture) {
    // The raster formats of Qt's own pixmaps: a pixmap made from it shares these pixels.
    return QImage(picture.data(), picture.width(), picture.height(), static_cast<qsizetype>(picture.row_bytes()),
                  picture.has_alpha() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
}

}  // namespace lumaro
