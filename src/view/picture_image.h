#pragma once

#include <QImage>

#include "pipeline/picture.h"

namespace lumaro {

// A QImage over the pixels of a picture, in the format the window system shows without
// converting. It shares the picture's memory and keeps it, with every copy or pixmap of it.
QImage wrap_picture(const Picture& picture);

}  // namespace lumaro
