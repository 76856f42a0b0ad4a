#pragma once

// MagickCore's header sits in magick/ in ImageMagick 6 (Debian 12) and in MagickCore/ in
// ImageMagick 7 (Debian 13); the build says which one it found.
#if LUMARO_MAGICKCORE_MAJOR >= 7
#include <MagickCore/MagickCore.h>
#else
#include <magick/MagickCore.h>
#endif
