#pragma once

#include <QIcon>

#include <vector>

namespace lumaro {

// The program's icon (data/lumaro-viewer.svg), drawn at build time: `size` × `size` pixels of
// RGBA, row by row.
struct IconPixels {
    int size;
    const unsigned char* rgba;
};
const std::vector<IconPixels>& window_icon_pixels();

// The icon the desktop's theme gives the program, as installed, or else the one drawn at
// build time: the window shows it also when the program runs from the build tree, and where
// Qt cannot read the installed SVG.
QIcon window_icon();

}  // namespace lumaro
