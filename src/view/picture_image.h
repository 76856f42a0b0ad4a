#pragma once

#include <QImage>

#include "pipeline/picture.h"

namespace lumaro {

// A QImage over the pixels of a picture, in the format the window system shows without
// converting. It shares the picture's memory: `picture` must outlive it (or copy it).
QImage wrap_picture(const Picture& picture);

}  // namespace lumaro
