/*
 * Shrinks a picture that arrives one row at a time, holding only a few filtered rows besides the
 * finished output. Each pushed row is added to a box average. A full box gives one float row,
 * which is filtered across with Lanczos weights into a ring, and output rows are filtered down
 * from the ring as soon as their inputs are there. The caller pushes exactly as many rows as the
 * picture is high, top to bottom, then takes the result. A fit to the picture's own size skips all
 * this and copies rows.
 */
#include "decoder/row_fitter.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace lumaro::decoder {

using vips::VImage;

namespace {

// The sinc function windowed to three lobes a side. Zero is handled apart because the formula
// would divide 0 by 0 there.
double lanczos3(double x) {
    if (x == 0.0) return 1.0;
    if (x <= -3.0 || x >= 3.0) return 0.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Leaves a reduction of 2 or more to Lanczos, which a box alone would blur less well.
int box_factor(int in, int out) { return std::max(1, in / out / 2); }

// Lanczos has negative lobes, so sums can overshoot the byte range; clamping comes before the
// cast. Adding 0.5 rounds to nearest, and 255.5 still truncates to 255.
std::uint8_t to_byte(float value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f) + 0.5f);
}

// One output sample per entry of `first`, each the weighted sum of `widest` inputs of `Bands`
// interleaved floats.
template <int Bands>
void filter_row(const float* in, float* out, const std::vector<int>& first, const std::vector<float>& weights,
                int widest) {
    const std::size_t n = first.size();
    for (std::size_t x = 0; x < n; ++x) {
        const float* w = weights.data() + x * static_cast<std::size_t>(widest);
        const float* p = in + static_cast<std::size_t>(first[x]) * Bands;
        float acc[Bands] = {};
        for (int t = 0; t < widest; ++t) {
            for (int b = 0; b < Bands; ++b) acc[b] += w[t] * p[t * Bands + b];
        }
        for (int b = 0; b < Bands; ++b) out[x * Bands + b] = acc[b];
    }
}

void filter_row(int bands, const float* in, float* out, const std::vector<int>& first,
                const std::vector<float>& weights, int widest) {
    // The band count becomes a compile-time constant for the inner loops. The default means 4, as
    // the constructor admits only 1, 3 and 4.
    switch (bands) {
        case 1: return filter_row<1>(in, out, first, weights, widest);
        case 3: return filter_row<3>(in, out, first, weights, widest);
        default: return filter_row<4>(in, out, first, weights, widest);
    }
}

}  // namespace

// Works out, for one axis, which inputs each output sample reads and their weights. For 1000 to
// 500 at scale 2, support is 6 and widest 13. Sample 0 has its centre at 0.5, so only inputs 0 to
// 6 weigh anything and the other six taps stay 0.
RowFitter::Taps RowFitter::lanczos_taps(int in, int out, double scale) {
    Taps taps;
    const double support = 3.0 * std::max(scale, 1.0);
    // Every sample reads the same number of inputs, some weighing nothing, so that the inner
    // loops have a fixed length.
    taps.widest = in == out ? 1 : std::min(in, static_cast<int>(std::ceil(support)) * 2 + 1);
    taps.first.resize(static_cast<std::size_t>(out));
    taps.weights.assign(static_cast<std::size_t>(out) * static_cast<std::size_t>(taps.widest), 0.0f);
    for (int x = 0; x < out; ++x) {
        const auto ux = static_cast<std::size_t>(x);
        float* w = taps.weights.data() + ux * static_cast<std::size_t>(taps.widest);
        if (in == out) {
            taps.first[ux] = x;
            w[0] = 1.0f;
            continue;
        }
        // Centres aligned: output sample x covers input [x * scale, (x + 1) * scale).
        const double centre = (x + 0.5) * scale - 0.5;
        const int lo = std::max(0, static_cast<int>(std::floor(centre - support)) + 1);
        const int hi = std::min(in - 1, static_cast<int>(std::floor(centre + support)));
        // Keeps the whole window inside the input, so the filter loops need no bounds checks. In
        // the 1000 to 500 case, the last sample weighs inputs 993 to 999, but its window starts at
        // 987 and its first six weights are 0.
        const int first = std::clamp(lo, 0, in - taps.widest);
        double sum = 0.0;
        for (int i = lo; i <= hi && i < first + taps.widest; ++i) {
            const double weight = lanczos3((i - centre) / std::max(scale, 1.0));
            w[i - first] = static_cast<float>(weight);
            sum += weight;
        }
        // Taps past the edge are left out, and the rest weighs as a whole.
        for (int t = 0; t < taps.widest; ++t) w[t] = static_cast<float>(w[t] / sum);
        taps.first[ux] = first;
    }
    return taps;
}

RowFitter::RowFitter(int width, int height, int bands, FitSize target)
    : RowFitter(width, height, bands, target, {static_cast<double>(width), static_cast<double>(height)}) {}

RowFitter::RowFitter(int width, int height, int bands, FitSize target, Extent extent)
    : width_(width), height_(height), bands_(bands), target_(target) {
    // Enlarging is refused on either axis. The extent may be fractional but must round up to the
    // pixel size; the negated comparisons also turn away NaN.
    if (width <= 0 || height <= 0 || (bands != 1 && bands != 3 && bands != 4) || target.w <= 0 ||
        target.h <= 0 || target.w > width || target.h > height || !(extent.w > width - 1.0) ||
        !(extent.w <= width) || !(extent.h > height - 1.0) || !(extent.h <= height)) {
        throw std::invalid_argument("RowFitter: no such fit");
    }
    alpha_ = bands == 4;
    copy_only_ = target.w == width && target.h == height;
    box_x_ = box_factor(width, target.w);
    box_y_ = box_factor(height, target.h);
    // Rounded up, so leftover columns or rows form a smaller last box.
    boxed_w_ = (width + box_x_ - 1) / box_x_;
    boxed_h_ = (height + box_y_ - 1) / box_y_;
    const std::size_t out_size = static_cast<std::size_t>(target.w) * static_cast<std::size_t>(target.h) *
                                 static_cast<std::size_t>(bands);
    // Allocated with g_malloc because libvips later frees the stolen buffer with g_free.
    out_.reset(static_cast<std::uint8_t*>(g_malloc(out_size)));
    // The filter tables and buffers stay empty for a plain copy, so push() must branch off before
    // touching them.
    if (copy_only_) return;

    // A last box narrower than the rest counts as the part of a box it is: the scale is the
    // picture's own, so that its right and bottom edges stay where they are.
    horizontal_ = lanczos_taps(boxed_w_, target.w, extent.w / box_x_ / target.w);
    vertical_ = lanczos_taps(boxed_h_, target.h, extent.h / box_y_ / target.h);
    // One output row reads this many consecutive boxed rows, so the ring needs to hold no more.
    ring_rows_ = vertical_.widest;
    sums_.assign(static_cast<std::size_t>(boxed_w_) * static_cast<std::size_t>(bands), 0);
    boxed_row_.resize(sums_.size());
    vertical_sum_.resize(static_cast<std::size_t>(target.w) * static_cast<std::size_t>(bands));
    filtered_.resize(static_cast<std::size_t>(ring_rows_) * static_cast<std::size_t>(target.w) *
                     static_cast<std::size_t>(bands));
}

RowFitter::~RowFitter() = default;

void RowFitter::push(const std::uint8_t* row) {
    if (pushed_ >= height_) throw std::logic_error("RowFitter: more rows than the picture has");
    const std::size_t row_bytes = static_cast<std::size_t>(width_) * static_cast<std::size_t>(bands_);
    if (copy_only_) {
        std::memcpy(out_.get() + row_bytes * static_cast<std::size_t>(pushed_), row, row_bytes);
        ++pushed_;
        return;
    }
    // With boxes of one pixel and no alpha there is nothing to average or premultiply, so the row
    // skips the sums.
    if (box_x_ == 1 && box_y_ == 1 && !alpha_) {
        for (std::size_t i = 0; i < row_bytes; ++i) boxed_row_[i] = row[i];
        ++pushed_;
        filter_boxed_row();
        return;
    }
    // Colour summed premultiplied (colour x alpha), so that a transparent pixel adds nothing.
    const std::uint8_t* p = row;
    for (int bx = 0; bx < boxed_w_; ++bx) {
        // A pixel can add 255 x 255 = 65025, which would overflow 32 bits after some 66,000 pixels
        // in a box.
        std::uint64_t* sum = sums_.data() + static_cast<std::size_t>(bx) * static_cast<std::size_t>(bands_);
        const int columns = std::min(box_x_, width_ - bx * box_x_);
        for (int k = 0; k < columns; ++k, p += bands_) {
            if (alpha_) {
                for (int b = 0; b < 3; ++b) sum[b] += static_cast<std::uint64_t>(p[b]) * p[3];
                sum[3] += p[3];
            } else {
                for (int b = 0; b < bands_; ++b) sum[b] += p[b];
            }
        }
    }
    ++pushed_;
    // The picture's last row also closes a box that is not yet full, and the count passed on keeps
    // its average right.
    if (++rows_in_box_ == box_y_ || pushed_ == height_) {
        push_boxed(sums_.data(), rows_in_box_);
        std::fill(sums_.begin(), sums_.end(), 0);
        rows_in_box_ = 0;
    }
}

void RowFitter::push_boxed(const std::uint64_t* sums, int rows_in_box) {
    for (int bx = 0; bx < boxed_w_; ++bx) {
        const int columns = std::min(box_x_, width_ - bx * box_x_);
        const double n = static_cast<double>(columns) * rows_in_box;
        const std::size_t at = static_cast<std::size_t>(bx) * static_cast<std::size_t>(bands_);
        for (int b = 0; b < bands_; ++b) {
            // Premultiplied sums carry an extra factor of up to 255, removed here. A red of 200 at
            // alpha 255 beside a transparent pixel sums to 51000; divided by 2 x 255 that is 100,
            // with alpha 127.5. Dividing the alpha out on output restores 200.
            const double premultiplied = alpha_ && b < 3 ? 255.0 : 1.0;
            const auto i = at + static_cast<std::size_t>(b);
            boxed_row_[i] = static_cast<float>(static_cast<double>(sums[i]) / (n * premultiplied));
        }
    }
    filter_boxed_row();
}

void RowFitter::filter_boxed_row() {
    const std::size_t out_row = static_cast<std::size_t>(target_.w) * static_cast<std::size_t>(bands_);
    float* slot = filtered_.data() + static_cast<std::size_t>(boxed_rows_ % ring_rows_) * out_row;
    filter_row(bands_, boxed_row_.data(), slot, horizontal_.first, horizontal_.weights, horizontal_.widest);
    ++boxed_rows_;
    // Must follow every boxed row: a later one would overwrite the oldest ring slot, which a
    // waiting output row may still need.
    emit_ready_rows();
}

void RowFitter::emit_ready_rows() {
    const std::size_t out_row = static_cast<std::size_t>(target_.w) * static_cast<std::size_t>(bands_);
    std::vector<float>& acc = vertical_sum_;
    while (next_out_ < target_.h) {
        const auto y = static_cast<std::size_t>(next_out_);
        const int first = vertical_.first[y], count = vertical_.widest;
        // Windows move only downwards, so if this row must wait, so must those after it. None
        // reaches past the last boxed row, so the final push completes the output.
        if (first + count > boxed_rows_) return;
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = vertical_.weights.data() + y * static_cast<std::size_t>(vertical_.widest);
        for (int t = 0; t < count; ++t) {
            const float* row = filtered_.data() + static_cast<std::size_t>((first + t) % ring_rows_) * out_row;
            for (std::size_t i = 0; i < out_row; ++i) acc[i] += w[t] * row[i];
        }
        std::uint8_t* out = out_.get() + y * out_row;
        if (alpha_) {
            for (std::size_t i = 0; i < out_row; i += 4) {
                // Alpha is clamped before it divides the colour, so an overshoot above 255 does
                // not darken it. Where alpha is 0 the colour becomes 0 instead of dividing by
                // zero.
                const float alpha = std::clamp(acc[i + 3], 0.0f, 255.0f);
                const float unmultiply = alpha > 0.0f ? 255.0f / alpha : 0.0f;
                for (std::size_t b = 0; b < 3; ++b) out[i + b] = to_byte(acc[i + b] * unmultiply);
                out[i + 3] = to_byte(alpha);
            }
        } else {
            for (std::size_t i = 0; i < out_row; ++i) out[i] = to_byte(acc[i]);
        }
        ++next_out_;
    }
}

// Ownership of the pixels moves to the returned image, so a fitter gives its picture once. Calling
// before the last row has been pushed throws.
VImage RowFitter::result() {
    if (pushed_ != height_ || (!copy_only_ && next_out_ != target_.h)) {
        throw std::logic_error("RowFitter: the picture is not complete");
    }
    const std::size_t size = static_cast<std::size_t>(target_.w) * static_cast<std::size_t>(target_.h) *
                             static_cast<std::size_t>(bands_);
    return VImage::new_from_memory_steal(out_.release(), size, target_.w, target_.h, bands_, VIPS_FORMAT_UCHAR);
}

}  // namespace lumaro::decoder
