#pragma once

#include <QImage>

#include "pipeline/picture.h"

namespace lumaro {

// A QImage over the pixels of an 8-bit grey, RGB or RGBA picture. It shares the picture's
// memory: `picture` must outlive it (or copy it).
QImage wrap_picture(const Picture& picture);

}  // namespace lumaro
