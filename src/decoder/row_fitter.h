#pragma once

#include <vips/vips8>

#include <cstdint>
#include <vector>

#include "wire/protocol.h"
#include "base/c_handle.h"

namespace lumaro::decoder {

// Fits a picture that a reader hands over a row at a time, top to bottom, holding only the few
// rows its filter still needs: a box average by a whole factor, then Lanczos 3 for the rest,
// alpha premultiplied while filtering. libvips's pipeline keeps tens of megabytes of rows in
// flight for the same work; this keeps a few hundred kilobytes beside the fitted picture.
class RowFitter {
public:
    // `bands` is 1 (grey), 3 (RGB) or 4 (RGBA), 8 bits each. `extent` is how many of these
    // rows and columns the picture truly spans, when its last ones stand for part of a pixel
    // only (a JPEG decoded at 1/8 of 900 pixels gives 113 columns for 112.5); the fit then
    // keeps its edges where the picture's are.
    struct Extent {
        double w, h;
    };
    RowFitter(int width, int height, int bands, FitSize target);
    RowFitter(int width, int height, int bands, FitSize target, Extent extent);
    ~RowFitter();
    RowFitter(const RowFitter&) = delete;
    RowFitter& operator=(const RowFitter&) = delete;

    // The next row of the picture: width x bands bytes.
    void push(const std::uint8_t* row);

    // The fitted picture, in memory; only once every row has been pushed.
    vips::VImage result();

private:
    struct Taps {
        std::vector<int> first;      // per output sample, the first of the `widest` inputs it reads
        std::vector<float> weights;  // `widest` a sample, normalised to sum to 1
        int widest = 0;
    };
    static Taps lanczos_taps(int in, int out, double scale);  // scale: input samples an output one

    void push_boxed(const std::uint64_t* sums, int rows_in_box);
    void filter_boxed_row();  // filters boxed_row_ into the ring, then emits what is ready
    void emit_ready_rows();

    int width_, height_, bands_;
    FitSize target_;
    int box_x_, box_y_;     // the whole factors of the box average
    int boxed_w_, boxed_h_;  // the size after it
    bool alpha_;
    bool copy_only_;         // the picture already fits: rows pass through as they are

    // The box row being summed; colour x alpha would overflow 32 bits in a large box.
    std::vector<std::uint64_t> sums_;
    int rows_in_box_ = 0;
    int boxed_rows_ = 0;               // box rows filtered so far
    Taps horizontal_, vertical_;
    std::vector<float> filtered_;      // a ring of horizontally filtered box rows
    int ring_rows_ = 0;
    std::vector<float> boxed_row_;     // one box row as floats, premultiplied
    std::vector<float> vertical_sum_;  // one output row before rounding
    int next_out_ = 0;
    CHandle<std::uint8_t, g_free> out_;  // handed to libvips at the end, which frees it with g_free
    int pushed_ = 0;
};

}  // namespace lumaro::decoder
