#pragma once

#include <QImage>

#include <vips/vips8>

namespace lumaro {

// A QImage over the pixels of an in-memory 8-bit grey, RGB or RGBA picture. It shares
// the picture's memory: `picture` must outlive it (or copy it).
QImage wrap_picture(const vips::VImage& picture);

}  // namespace lumaro
