#include "view/picture_image.h"

namespace lumaro {

QImage wrap_picture(const Picture& picture) {
    if (!picture) return {};
    // A pixmap made from the image shares its pixels rather than copying them, so the image
    // and every pixmap of it keep the picture's memory mapped until the last of them goes,
    // whatever the cache has dropped meanwhile.
    auto* held = new Picture(picture);
    // The raster formats of Qt's own pixmaps: nothing is converted on the way to the screen.
    return QImage(held->data(), held->width(), held->height(), static_cast<qsizetype>(held->row_bytes()),
                  held->has_alpha() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32,
                  [](void* kept) { delete static_cast<Picture*>(kept); }, held);
}

}  // namespace lumaro
