#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "decoder/file_stream.h"
#include "decoder/header_report.h"
#include "decoder/row_fitter.h"
#include "decoder/row_pipe.h"
#include "decoder/row_readers.h"

namespace lumaro::decoder {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// libjpeg's view of the file, and what it had to say. Plain data only: libjpeg leaves by
// longjmp, which must not skip a destructor.
struct JpegRead {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    jpeg_source_mgr source{};
    std::jmp_buf failed{};
    FileStream* file = nullptr;
    bool ran_out = false;
    std::uint8_t chunk[kChunk];
};

JpegRead& read_of(j_common_ptr info) { return *static_cast<JpegRead*>(info->client_data); }

[[noreturn]] void on_error(j_common_ptr info) { std::longjmp(read_of(info).failed, 1); }

void on_message(j_common_ptr info, int level) {
    if (level < 0) ++info->err->num_warnings;  // traces (level >= 0) are no fault of the file
}

void on_start(j_decompress_ptr) {}

boolean on_fill(j_decompress_ptr info) {
    JpegRead& read = read_of(reinterpret_cast<j_common_ptr>(info));
    std::size_t n = read.file->read(read.chunk, kChunk);
    if (n == 0) {
        // An end of image, so that libjpeg stops; running out is a fault all the same.
        read.ran_out = true;
        read.chunk[0] = 0xFF;
        read.chunk[1] = JPEG_EOI;
        n = 2;
    }
    info->src->next_input_byte = read.chunk;
    info->src->bytes_in_buffer = n;
    return TRUE;
}

void on_skip(j_decompress_ptr info, long count) {
    if (count <= 0) return;
    jpeg_source_mgr& source = *info->src;
    const auto wanted = static_cast<std::size_t>(count);
    if (wanted <= source.bytes_in_buffer) {
        source.next_input_byte += wanted;
        source.bytes_in_buffer -= wanted;
        return;
    }
    read_of(reinterpret_cast<j_common_ptr>(info)).file->skip(wanted - source.bytes_in_buffer);
    source.bytes_in_buffer = 0;
}

void on_end(j_decompress_ptr) {}

bool plain_layout(const jpeg_decompress_struct& info) {
    const bool grey = info.jpeg_color_space == JCS_GRAYSCALE && info.num_components == 1;
    const bool colour = (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB) &&
                        info.num_components == 3;
    return info.data_precision == 8 && (grey || colour);
}

// What libjpeg will hold for the picture, from its header: a progressive or multi-scan file
// keeps every coefficient of every component until its last scan (two bytes each, whatever
// the scale it is decoded at); a sequential one only a row of blocks at a time.
std::uint64_t coefficient_bytes(const jpeg_decompress_struct& info) {
    if (!jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&info))) return 0;
    int max_h = 1;
    int max_v = 1;
    for (int c = 0; c < info.num_components; ++c) {
        max_h = std::max(max_h, info.comp_info[c].h_samp_factor);
        max_v = std::max(max_v, info.comp_info[c].v_samp_factor);
    }
    std::uint64_t total = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const auto& component = info.comp_info[c];
        const std::uint64_t w = (std::uint64_t{info.image_width} * component.h_samp_factor + max_h - 1) / max_h;
        const std::uint64_t h = (std::uint64_t{info.image_height} * component.v_samp_factor + max_v - 1) / max_v;
        total += ((w + 7) / 8) * ((h + 7) / 8) * DCTSIZE2 * sizeof(JCOEF);
    }
    return total;
}

// Runs libjpeg over the file; false when it stopped with an error. `fitter` and `pipe` receive
// the rows, `size` the header's. Nothing here may own a resource: see JpegRead.
bool decode(JpegRead& read, int box_w, int box_h, std::unique_ptr<RowFitter>& fitter,
            std::unique_ptr<RowPipe>& pipe, std::vector<std::uint8_t>& rows, FitSize& size, bool& plain) {
    if (setjmp(read.failed) != 0) return false;
    if (jpeg_read_header(&read.info, TRUE) != JPEG_HEADER_OK) return false;
    size = {static_cast<int>(read.info.image_width), static_cast<int>(read.info.image_height)};
    report_header(size.w, size.h, coefficient_bytes(read.info));
    plain = plain_layout(read.info) && read.info.err->num_warnings == 0;
    if (!plain) return true;

    const FitSize target = fit_inside(size.w, size.h, box_w, box_h);
    read.info.scale_num = 1;
    read.info.scale_denom = static_cast<unsigned>(jpeg_dct_shrink(size.w, size.h, target));
    read.info.out_color_space = read.info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&read.info);
    const auto width = static_cast<int>(read.info.output_width);
    const int bands = read.info.output_components;
    const double shrink = read.info.scale_denom;
    fitter = std::make_unique<RowFitter>(width, static_cast<int>(read.info.output_height), bands, target,
                                         RowFitter::Extent{size.w / shrink, size.h / shrink});

    // Several rows a call: libjpeg works an MCU row at a time.
    constexpr int kRowsACall = 16;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(bands);
    rows.resize(row_bytes * kRowsACall);
    JSAMPROW pointers[kRowsACall];
    for (int i = 0; i < kRowsACall; ++i) pointers[i] = rows.data() + row_bytes * static_cast<std::size_t>(i);
    pipe = std::make_unique<RowPipe>(*fitter, row_bytes, vips_concurrency_get() > 1);
    while (read.info.output_scanline < read.info.output_height) {
        const JDIMENSION got = jpeg_read_scanlines(&read.info, pointers, kRowsACall);
        if (got == 0) return false;
        for (JDIMENSION i = 0; i < got; ++i) pipe->push(pointers[i]);
    }
    pipe->finish();
    // Reads on to the end of the image: data after the last row may still be at fault.
    jpeg_finish_decompress(&read.info);
    return true;
}

}  // namespace

int jpeg_dct_shrink(int width, int height, FitSize target) {
    // Rounded down, as libvips sizes a scaled picture: a 3-pixel-wide JPEG at 1/8 would be 0
    // pixels wide there.
    for (int shrink : {8, 4, 2}) {
        if (width / shrink >= target.w && height / shrink >= target.h) return shrink;
    }
    return 1;
}

std::optional<FittedPicture> fit_jpeg_by_rows(std::span<const std::uint8_t> bytes, int fd, int box_w, int box_h) {
    FileStream file(bytes, fd);
    auto read = std::make_unique<JpegRead>();
    read->file = &file;
    read->info.err = jpeg_std_error(&read->errors);
    read->errors.error_exit = on_error;
    read->errors.emit_message = on_message;
    read->info.client_data = read.get();
    jpeg_create_decompress(&read->info);
    const std::unique_ptr<jpeg_decompress_struct, void (*)(jpeg_decompress_struct*)> destroy(
        &read->info, jpeg_destroy_decompress);
    // libjpeg's own ceiling, in step with what the picture may use: a file whose scans need
    // more is refused by libjpeg itself (it has no backing store to spill to).
    if (const std::uint64_t limit = picture_memory_limit(); limit != 0) {
        read->info.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(limit, LONG_MAX));
    }
    read->source.init_source = on_start;
    read->source.fill_input_buffer = on_fill;
    read->source.skip_input_data = on_skip;
    read->source.resync_to_restart = jpeg_resync_to_restart;
    read->source.term_source = on_end;
    read->info.src = &read->source;

    std::unique_ptr<RowFitter> fitter;
    std::unique_ptr<RowPipe> pipe;  // after the fitter: its thread stops before the fitter goes
    std::vector<std::uint8_t> rows;
    FitSize size{};
    bool plain = false;
    if (!decode(*read, box_w, box_h, fitter, pipe, rows, size, plain) || !plain || read->ran_out ||
        read->errors.num_warnings != 0) {
        return std::nullopt;
    }
    return FittedPicture{fitter->result(), size.w, size.h, "JPEG"};
}

}  // namespace lumaro::decoder
