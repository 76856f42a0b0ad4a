/*
 * Opens an encoded picture with libvips, from a file descriptor where the format allows it and
 * otherwise from memory. The constructor settles which inputs are usable; open, thumbnail and
 * thumbnail_reads_format then choose between buffer and source by those two facts.
 */
#include "decoder/libvips_readers.h"

#include <unistd.h>

#include <string>

namespace lumaro::decoder {

using vips::VImage;
using vips::VOption;
using vips::VSource;

namespace {

// The thumbnail operation of libvips 8.14 does not hand its own "fail_on" to the reader it
// opens; the reader's option string does reach it.
constexpr const char* kThumbnailLoaderOptions = "fail_on=error";

}  // namespace

VOption* load_options() {
    return VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
}

EncodedPicture::EncodedPicture(std::span<const std::uint8_t> bytes, const FormatRow& row, int fd)
    : bytes_(bytes), row_(row), blob_(vips_blob_new(nullptr, bytes.data(), bytes.size())) {
    as_buffer_ = vips_foreign_find_load_buffer(bytes.data(), bytes.size()) != nullptr;
    // A failed lookup leaves text in libvips's error buffer that would otherwise mix with a later
    // real fault.
    vips_error_clear();
    if (fd >= 0 && row.streams) fd_ = fd;
}

VImage EncodedPicture::open(VOption* options) const {
    const std::string loader(row_.libvips_loader);
    VImage out;
    if (fd_ >= 0) {
        VImage::call((loader + "_source").c_str(), options->set("source", source())->set("out", &out));
    } else if (as_buffer_ || loader != "jpegload") {
        VImage::call((loader + "_buffer").c_str(), options->set("buffer", blob_.get())->set("out", &out));
    } else {
        VImage::call("jpegload_source", options->set("source", source())->set("out", &out));
    }
    return out;
}

bool EncodedPicture::thumbnail_reads_format() const {
    // Uses the same condition as thumbnail, so the answer concerns the reader that thumbnail will
    // get.
    const char* chosen = as_buffer_ && fd_ < 0 ? vips_foreign_find_load_buffer(bytes_.data(), bytes_.size())
                                               : vips_foreign_find_load_source(source().get_source());
    vips_error_clear();
    if (chosen == nullptr) return false;
    const std::string_view reader = chosen;
    for (std::string_view family : row_.libvips_readers) {
        // Every name starts with an empty string, so empty entries must be skipped.
        if (!family.empty() && reader.starts_with(family)) return true;
    }
    return false;
}

VImage EncodedPicture::thumbnail(int box_w, VOption* options) const {
    options->set("option_string", kThumbnailLoaderOptions);
    return as_buffer_ && fd_ < 0 ? VImage::thumbnail_buffer(blob_.get(), box_w, options)
                                 : VImage::thumbnail_source(source(), box_w, options);
}

VSource EncodedPicture::source() const {
    if (fd_ < 0) return VSource::new_from_memory(bytes_.data(), bytes_.size());
    // Earlier reads moved the descriptor's offset; without the rewind a new source would start
    // mid-file.
    lseek(fd_, 0, SEEK_SET);
    return VSource::new_from_descriptor(fd_);
}

VImage read_first_page_with_imagemagick(std::span<const std::uint8_t> bytes) {
    const CHandle<VipsBlob, unref_blob> blob(vips_blob_new(nullptr, bytes.data(), bytes.size()));
    return VImage::magickload_buffer(
               blob.get(), VImage::option()->set("n", 1)->set("page", 0)->set("fail_on", VIPS_FAIL_ON_ERROR))
        .copy_memory();
}

}  // namespace lumaro::decoder
