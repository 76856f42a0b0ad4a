#pragma once

#include <vips/vips8>

#include <cstdint>
#include <span>

#include "base/c_handle.h"
#include "decoder/format_table.h"

namespace lumaro::decoder {

inline void unref_blob(VipsBlob* blob) { vips_area_unref(reinterpret_cast<VipsArea*>(blob)); }

// The options every libvips reader is opened with. By default libvips shows whatever it could
// decode of a damaged file; a viewer should say the file is damaged instead of showing a grey
// half as if it were the picture.
vips::VOption* load_options();

// The file's bytes, for libvips's readers. Buffer readers where the format has one (they
// cover ImageMagick's too); memory sources only for the rest, since the HEIF reader fails
// to seek in a memory source. Neither copies the bytes.
//
// libvips would take any format it knows (PDF, SVG, FITS and ImageMagick's hundreds among
// them); only the reader of the format the table recognised in the file is let through.
class EncodedPicture {
public:
    // `fd`, when not -1, is the same file: formats that stream are read through it.
    EncodedPicture(std::span<const std::uint8_t> bytes, const FormatRow& row, int fd = -1);

    // Opened by the reader of its format, never by whichever reader libvips would pick.
    vips::VImage open(vips::VOption* options) const;
    // Whether libvips's thumbnail, which picks its reader by itself, would pick this format's.
    bool thumbnail_reads_format() const;
    vips::VImage thumbnail(int box_w, vips::VOption* options) const;

private:
    // A source of its own each time, read from the start.
    vips::VSource source() const;

    std::span<const std::uint8_t> bytes_;
    const FormatRow& row_;
    CHandle<VipsBlob, unref_blob> blob_;
    bool as_buffer_ = false;
    int fd_ = -1;
};

// ImageMagick asked directly, for the first page only; it recognises the format itself.
vips::VImage read_first_page_with_imagemagick(std::span<const std::uint8_t> bytes);

}  // namespace lumaro::decoder
