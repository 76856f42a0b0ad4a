#include "view/picture_image.h"

namespace lumaro {

QImage wrap_picture(const vips::VImage& picture) {
    const int bands = picture.bands();
    const QImage::Format format = bands == 1   ? QImage::Format_Grayscale8
                                  : bands == 3 ? QImage::Format_RGB888
                                               : QImage::Format_RGBA8888;
    const auto* pixels = static_cast<const uchar*>(picture.data());
    return QImage(pixels, picture.width(), picture.height(),
                  static_cast<qsizetype>(picture.width()) * bands, format);
}

}  // namespace lumaro
