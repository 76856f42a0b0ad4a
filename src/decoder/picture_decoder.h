#pragma once

#include <vips/vips8>

#include <cstdint>
#include <span>
#include <string>

namespace lumaro {

struct FittedPicture {
    vips::VImage picture;  // 8-bit, 1, 3 or 4 bands; from fit_picture, already computed
    int orig_w = 0;
    int orig_h = 0;
    std::string format;  // empty when the library names none
};

// Decodes the picture that the file in `bytes` presents first (the format is sniffed from
// the content; the first page, frame or primary image, never another) and fits it inside
// box_w x box_h with a Lanczos filter, keeping the aspect ratio and never enlarging. No
// rotation by tags, no colour management, no compositing of alpha; rotation, mirroring and
// crop that HEIF stores as properties of the image are part of it and are applied. When
// libvips refuses a sound file's layout, the next reader that knows the format tries.
// The picture comes back computed, so that damage found while decoding fails here, at any
// box size; it may still read `bytes` (a binary PPM is not copied), which must live as long
// as the picture. Throws vips::VError (or std::exception) on any failure, with one line of
// the words of the reader that knew the format. This is what the decoder process runs;
// nothing here touches the file system.
FittedPicture fit_picture(std::span<const std::uint8_t> bytes, int box_w, int box_h);
// Whether JPEG and PNG may be read by libjpeg and libpng straight into the fit (the
// decoder's way), or only through libvips, which a comparison of the two needs.
enum class RowReaders { use, skip };

// The same, for a file that is also open as `fd`: libvips's readers of the common formats that
// can stream (JPEG, PNG, WebP) read it through the descriptor, a buffer at a time, so
// the pages of `bytes` need not all be resident; the other readers use `bytes`.
FittedPicture fit_picture(std::span<const std::uint8_t> bytes, int fd, int box_w, int box_h,
                          RowReaders row_readers = RowReaders::use);

// Whether a file that starts with `head` is one that fit_picture streams from its descriptor.
bool streams_from_descriptor(std::span<const std::uint8_t> head);

}  // namespace lumaro
