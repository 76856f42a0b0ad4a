#include "view/picture_image.h"

namespace lumaro {

QImage wrap_picture(const Picture& picture) {
    const int bands = picture.bands();
    const QImage::Format format = bands == 1   ? QImage::Format_Grayscale8
                                  : bands == 3 ? QImage::Format_RGB888
                                               : QImage::Format_RGBA8888;
    return QImage(picture.data(), picture.width(), picture.height(),
                  static_cast<qsizetype>(picture.row_bytes()), format);
}

}  // namespace lumaro
