#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <png.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "decoder/file_stream.h"
#include "decoder/header_report.h"
#include "decoder/row_fitter.h"
#include "decoder/row_pipe.h"
#include "decoder/row_readers.h"

namespace lumaro::decoder {

namespace {

// A palette's 256 entries of 3 bytes are the largest that libpng allocates for a chunk it
// still reads; the text and profile chunks that could ask for more are never read.
constexpr png_alloc_size_t kLargestChunkAllocation = 64 * 1024;

class InflatingFeed;

struct PngRead {
    FileStream* file = nullptr;
    InflatingFeed* feed = nullptr;  // when the pixels come inflated ahead
    bool warned = false;
};

[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void on_warning(png_structp png, png_const_charp) {
    static_cast<PngRead*>(png_get_error_ptr(png))->warned = true;
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The file as libpng is to read it, made ahead of libpng on a thread of its own: every chunk
// as it is, but the pixels' compressed stream inflated by ISA-L, at three times zlib's speed,
// and handed on in stored deflate blocks, which libpng's zlib only copies. Inflating, the one
// long task of a PNG, then runs alone on one processor while libpng unfilters and the fit
// filters on the other; without a second thread the feed is made as libpng asks for it.
//
// libpng still reads every chunk, the header, the rows' count and the end as it would: the
// feed checks what libpng can no longer see, the checksums of the chunks from the pixels on
// and the stream's own, and hands on nothing that fails them. Where ISA-L and zlib might not
// judge a stream alike (an error in it, a chunk out of its place) the feed stops as
// `unlike`, and the caller reads the file again with libpng alone, which then decides.
class InflatingFeed {
public:
    enum class Stop { none, cut, unlike };

    InflatingFeed(FileStream& file, bool threaded) : file_(file) {
        isal_inflate_init(state_.get());
        for (Block& block : blocks_) block.bytes.resize(kBlockBytes);
        input_.resize(kInputBytes);
        if (!threaded) return;
        for (int i = 1; i < kBlocks; ++i) free_.push_back(i);
        try {
            worker_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            free_.clear();  // no thread to be had (the decoder's task limit): made as asked for
        }
    }
    ~InflatingFeed() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }
    InflatingFeed(const InflatingFeed&) = delete;
    InflatingFeed& operator=(const InflatingFeed&) = delete;

    // The next `size` bytes for libpng; false when the feed stopped or ended before them.
    bool read(std::uint8_t* into, std::size_t size) {
        while (size > 0) {
            Block& block = blocks_[static_cast<std::size_t>(reading_)];
            if (block.at == block.size && !next_block()) return false;
            Block& now = blocks_[static_cast<std::size_t>(reading_)];
            const std::size_t n = std::min(size, now.size - now.at);
            std::memcpy(into, now.bytes.data() + now.at, n);
            now.at += n;
            into += n;
            size -= n;
        }
        return true;
    }

    // Why the feed stopped short; read only once libpng is done.
    Stop stop() {
        const std::lock_guard<std::mutex> hold(lock_);
        return stop_;
    }

private:
    static constexpr std::size_t kBlockBytes = 256 * 1024;
    static constexpr std::size_t kInputBytes = 256 * 1024;
    static constexpr int kBlocks = 3;
    // Room kept in a block while inflating: a stored block's head, the stream's last (empty)
    // block and its checksum, and the chunk's checksum.
    static constexpr std::size_t kTail = 5 + 5 + 4 + 4;
    static constexpr std::size_t kStoredMost = 65535;

    struct Block {
        std::vector<std::uint8_t> bytes;
        std::size_t size = 0, at = 0;
    };
    enum class Step { signature, chunk_head, copy, pixels, pixels_crc, end };

    bool next_block() {
        if (worker_.joinable()) {
            std::unique_lock<std::mutex> hold(lock_);
            free_.push_back(reading_);
            changed_.notify_all();
            changed_.wait(hold, [this] { return !ready_.empty() || done_; });
            if (ready_.empty()) return false;
            reading_ = ready_.front();
            ready_.erase(ready_.begin());
            return true;
        }
        Block& block = blocks_[static_cast<std::size_t>(reading_)];
        block.size = block.at = 0;
        make(block);
        return block.size > 0;
    }

    void work() {
        while (true) {
            int index;
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [this] { return !free_.empty() || stopping_; });
                if (stopping_) return;
                index = free_.back();
                free_.pop_back();
            }
            Block& block = blocks_[static_cast<std::size_t>(index)];
            block.size = block.at = 0;
            const bool more = make(block);
            {
                const std::lock_guard<std::mutex> hold(lock_);
                if (block.size > 0) ready_.push_back(index);
                if (!more) done_ = true;
            }
            changed_.notify_all();
            if (!more) return;
        }
    }

    bool fail(Stop why) {
        const std::lock_guard<std::mutex> hold(lock_);
        stop_ = why;
        step_ = Step::end;
        return false;
    }

    // At least `n` bytes of the file at hand (n <= kInputBytes); false when it ends first.
    bool have(std::size_t n) {
        if (in_end_ - in_at_ >= n) return true;
        std::memmove(input_.data(), input_.data() + in_at_, in_end_ - in_at_);
        in_end_ -= in_at_;
        in_at_ = 0;
        while (in_end_ < n) {
            const std::size_t got = file_.read(input_.data() + in_end_, input_.size() - in_end_);
            if (got == 0) return false;
            in_end_ += got;
        }
        return true;
    }

    // Fills `block` with what comes next; false once nothing more will (the end, or a stop).
    bool make(Block& block) {
        std::uint8_t* out = block.bytes.data();
        while (step_ != Step::end && block.size + kTail + 12 < kBlockBytes) {
            switch (step_) {
                case Step::signature:
                    if (!have(8)) return fail(Stop::cut);
                    std::memcpy(out + block.size, input_.data() + in_at_, 8);
                    block.size += 8;
                    in_at_ += 8;
                    step_ = Step::chunk_head;
                    break;
                case Step::chunk_head: chunk_head(block); break;
                case Step::copy: copy(block); break;
                case Step::pixels: pixels(block); break;
                case Step::pixels_crc:
                    if (!have(4)) return fail(Stop::cut);
                    if (be32(input_.data() + in_at_) != crc_) return fail(Stop::cut);
                    in_at_ += 4;
                    step_ = Step::chunk_head;
                    break;
                case Step::end: break;
            }
        }
        return step_ != Step::end;
    }

    void chunk_head(Block& block) {
        if (!have(8)) return void(fail(Stop::cut));
        if (std::memcmp(input_.data() + in_at_ + 4, "IHDR", 4) == 0 && be32(input_.data() + in_at_) == 13 &&
            have(8 + 13)) {
            expect(input_.data() + in_at_ + 8);
        }
        const std::uint8_t* head = input_.data() + in_at_;
        const std::uint32_t length = be32(head);
        if (length > PNG_UINT_31_MAX) return void(fail(Stop::cut));  // libpng's own error
        const bool idat = std::memcmp(head + 4, "IDAT", 4) == 0;
        if (idat && after_pixels_) return void(fail(Stop::unlike));
        const bool pixels_begin = idat && !seen_pixels_;
        seen_pixels_ = seen_pixels_ || idat;
        if (seen_pixels_ && !idat) after_pixels_ = true;
        left_ = length;
        crc_ = crc32_gzip_refl(0, head + 4, 4);
        if (idat && !stream_ended_) {
            if (pixels_begin && expected_ == 0) {
                // Interlaced, or a header libpng refuses: libpng is to see the chunk begin, and
                // stop there.
                std::memcpy(block.bytes.data() + block.size, head, 8);
                block.size += 8;
                return void(fail(Stop::unlike));
            }
            in_at_ += 8;
            step_ = Step::pixels;
            return;
        }
        if (after_pixels_ && !stream_ended_) return void(fail(Stop::unlike));
        // Every other chunk goes on as it is; from the pixels on its checksum is the feed's to
        // check, libpng's being turned off for the rewritten ones.
        std::memcpy(block.bytes.data() + block.size, head, 8);
        block.size += 8;
        in_at_ += 8;
        checked_ = seen_pixels_;
        last_ = std::memcmp(head + 4, "IEND", 4) == 0;
        step_ = Step::copy;
    }

    // The size of the inflated pixels the header promises, rows of filter byte and samples;
    // 0 (none taken) when interlaced or not a layout of the format.
    void expect(const std::uint8_t* ihdr) {
        const std::uint32_t width = be32(ihdr), height = be32(ihdr + 4);
        const int depth = ihdr[8], colour = ihdr[9], interlace = ihdr[12];
        const int channels = colour == 0 || colour == 3 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 0;
        if (channels == 0 || interlace != 0 || depth == 0 || depth > 16 || width == 0 || height == 0 ||
            width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) {
            return;
        }
        const std::uint64_t row = (std::uint64_t{width} * static_cast<std::uint64_t>(channels * depth) + 7) / 8;
        expected_ = std::uint64_t{height} * (row + 1);
    }

    // A chunk's bytes and checksum as they are, the checksum checked when it is the feed's to.
    void copy(Block& block) {
        const std::size_t room = kBlockBytes - block.size;
        if (left_ > 0) {
            if (!have(1)) return void(fail(Stop::cut));
            const std::size_t n = std::min({static_cast<std::size_t>(left_), room, in_end_ - in_at_});
            if (checked_) crc_ = crc32_gzip_refl(crc_, input_.data() + in_at_, n);
            std::memcpy(block.bytes.data() + block.size, input_.data() + in_at_, n);
            block.size += n;
            in_at_ += n;
            left_ -= static_cast<std::uint32_t>(n);
            return;
        }
        if (!have(4) || (checked_ && be32(input_.data() + in_at_) != crc_)) return void(fail(Stop::cut));
        std::memcpy(block.bytes.data() + block.size, input_.data() + in_at_, 4);
        block.size += 4;
        in_at_ += 4;
        step_ = last_ ? Step::end : Step::chunk_head;
    }

    // The bytes of the stream's head, which zlib itself would refuse otherwise: deflate, a
    // window of at most 32 KB (ISA-L is held to the window it names), no preset dictionary.
    bool stream_head() {
        const int cmf = zlib_head_[0], flg = zlib_head_[1];
        if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0 || (cmf * 256 + flg) % 31 != 0) return false;
        state_->crc_flag = ISAL_ZLIB_NO_HDR_VER;
        state_->hist_bits = static_cast<std::uint32_t>((cmf >> 4) + 8);
        return true;
    }

    // One rewritten chunk of pixels: what ISA-L inflates of the original chunk's bytes, in
    // stored blocks, as much as the block holds.
    void pixels(Block& block) {
        std::uint8_t* out = block.bytes.data();
        const std::size_t head_at = block.size;
        block.size += 8;
        if (!stream_begun_) {
            out[block.size++] = 0x78;  // deflate, 32 KB window, no dictionary
            out[block.size++] = 0x01;
            stream_begun_ = true;
        }
        bool chunk_done = false;
        while (block.size + kTail + 6 < kBlockBytes) {
            // With the chunk's bytes all taken, ISA-L may still hold output, or the stream's
            // end, until it is called once more.
            if (left_ > 0 && !have(1)) return void(fail(Stop::cut));
            const std::size_t avail = std::min(static_cast<std::size_t>(left_), in_end_ - in_at_);
            if (left_ == 0 && head_have_ < 2) {
                chunk_done = true;
                break;
            }
            if (head_have_ < 2) {
                zlib_head_[head_have_++] = input_[in_at_];
                crc_ = crc32_gzip_refl(crc_, input_.data() + in_at_, 1);
                ++in_at_;
                --left_;
                if (head_have_ == 2 && !stream_head()) return void(fail(Stop::unlike));
                continue;
            }
            const std::size_t stored_at = block.size;
            const std::size_t room = std::min(kStoredMost, kBlockBytes - kTail - stored_at - 5);
            inflate_state* s = state_.get();
            s->next_in = input_.data() + in_at_;
            s->avail_in = static_cast<std::uint32_t>(avail);
            s->next_out = out + stored_at + 5;
            s->avail_out = static_cast<std::uint32_t>(room);
            const int result = isal_inflate(s);
            const std::size_t used = avail - s->avail_in, made = room - s->avail_out;
            crc_ = crc32_gzip_refl(crc_, input_.data() + in_at_, used);
            in_at_ += used;
            left_ -= static_cast<std::uint32_t>(used);
            inflated_ += made;
            if (result == ISAL_INCORRECT_CHECKSUM) return void(fail(Stop::cut));  // zlib's error too
            if (result != ISAL_DECOMP_OK || inflated_ > expected_) return void(fail(Stop::unlike));
            if (made > 0) {
                out[stored_at] = 0x00;  // a stored block, not the last
                out[stored_at + 1] = static_cast<std::uint8_t>(made);
                out[stored_at + 2] = static_cast<std::uint8_t>(made >> 8);
                out[stored_at + 3] = static_cast<std::uint8_t>(~made);
                out[stored_at + 4] = static_cast<std::uint8_t>(~made >> 8);
                block.size += 5 + made;
            }
            if (s->block_state == ISAL_BLOCK_FINISH) {
                const std::uint8_t last[5] = {0x01, 0x00, 0x00, 0xff, 0xff};
                std::memcpy(out + block.size, last, 5);
                put_be32(out + block.size + 5, s->crc);
                block.size += 9;
                stream_ended_ = true;
                break;
            }
            if (made == 0 && used == 0) {
                if (left_ > 0) return void(fail(Stop::unlike));  // no progress: never expected
                chunk_done = true;
                break;
            }
        }
        if (stream_ended_ && left_ > 0) {
            // What follows the stream in its chunk stays in the chunk, as libpng saw it there.
            put_be32(out + head_at, static_cast<std::uint32_t>(block.size - head_at - 8 + left_));
            std::memcpy(out + head_at + 4, "IDAT", 4);
            checked_ = true;
            last_ = false;
            step_ = Step::copy;
            return;
        }
        put_be32(out + head_at, static_cast<std::uint32_t>(block.size - head_at - 8));
        std::memcpy(out + head_at + 4, "IDAT", 4);
        std::memset(out + block.size, 0, 4);  // libpng no longer checks it: the feed does
        block.size += 4;
        if (chunk_done || stream_ended_) step_ = Step::pixels_crc;
    }

    FileStream& file_;
    std::unique_ptr<inflate_state> state_ = std::make_unique<inflate_state>();
    std::vector<std::uint8_t> input_;
    std::size_t in_at_ = 0, in_end_ = 0;
    Step step_ = Step::signature;
    std::uint32_t left_ = 0;  // of the chunk's data
    std::uint32_t crc_ = 0;
    bool checked_ = false, last_ = false;
    bool seen_pixels_ = false, after_pixels_ = false;
    bool stream_begun_ = false, stream_ended_ = false;
    std::uint8_t zlib_head_[2] = {};
    int head_have_ = 0;
    std::uint64_t expected_ = 0, inflated_ = 0;

    Block blocks_[kBlocks];
    int reading_ = 0;  // the block libpng reads from
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> free_, ready_;  // ready_ in order
    bool stopping_ = false, done_ = false;
    Stop stop_ = Stop::none;
    std::thread worker_;
};

void on_read(png_structp png, png_bytep into, png_size_t size) {
    auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
    if (read->feed != nullptr) {
        if (!read->feed->read(into, size)) png_error(png, "data ends before the picture does");
        return;
    }
    while (size > 0) {
        const std::size_t n = read->file->read(into, size);
        if (n == 0) png_error(png, "data ends before the picture does");
        into += n;
        size -= n;
    }
}

// The transformations to 8-bit grey, RGB or RGBA: those libvips's reader makes, and 16-bit
// samples cut to their high byte as libvips casts them for display. Returns the bands.
int ask_for_display_pixels(png_structp png, png_infop info) {
    const int colour = png_get_color_type(png, info);
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (transparency) png_set_tRNS_to_alpha(png);
    if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
    const bool grey = (colour & PNG_COLOR_MASK_COLOR) == 0;
    const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || transparency;
    if (grey && alpha) png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    return png_get_channels(png, info);
}

// Only the pixels, their palette and their transparency make the picture shown: every other
// chunk is passed over without being parsed or inflated (its checksum is still checked). Text above all: a file of a
// thousand compressed text chunks kept libpng inflating for 40 s before it reached the pixels.
// Nothing a chunk holds is allocated beyond what a palette needs, so no chunk can ask for more.
void skip_unused_chunks(png_structp png) {
    // A negative count: every chunk libpng knows but the header, palette, transparency, pixels
    // and end, and every chunk it does not know.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_chunk_malloc_max(png, kLargestChunkAllocation);
}

// The size in the header chunk, which the format puts first, told before libpng reads any
// other chunk: the work on the chunks before the pixels is then paid for by the size claimed.
// A size out of the format's range is left for libpng to refuse in its own words.
void report_ihdr_size(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kIhdrEnd = 8 + 8 + 8;
    if (bytes.size() < kIhdrEnd || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return;
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
               (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    };
    const std::uint32_t width = be32(16), height = be32(20);
    if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) return;
    report_header(static_cast<int>(width), static_cast<int>(height));
}

// Runs libpng over the file; false when it stopped with an error. Nothing here may own a
// resource: libpng leaves by longjmp, which must not skip a destructor.
bool decode(png_structp png, png_infop info, bool fed, int box_w, int box_h, std::unique_ptr<RowFitter>& fitter,
            std::unique_ptr<RowPipe>& pipe, std::vector<std::uint8_t>& row, FitSize& size, bool& plain) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_read_info(png, info);
    size = {static_cast<int>(png_get_image_width(png, info)), static_cast<int>(png_get_image_height(png, info))};
    report_header(size.w, size.h);
    // Interlaced rows arrive in seven passes over the whole picture: libvips's reader keeps it.
    plain = png_get_interlace_type(png, info) == PNG_INTERLACE_NONE;
    if (!plain) return true;
    const int bands = ask_for_display_pixels(png, info);
    plain = bands == 1 || bands == 3 || bands == 4;
    if (!plain) return true;

    if (fed) {
        // The pixels' chunks are rewritten and their stream checked by the feed.
        png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_NO_CHANGE);
        // Where libpng was built with the option (Debian 12's; not 13's), zlib need not check
        // again the checksum the feed checked and wrote anew.
#ifdef PNG_IGNORE_ADLER32
        png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    }
    fitter = std::make_unique<RowFitter>(size.w, size.h, bands, fit_inside(size.w, size.h, box_w, box_h));
    row.resize(png_get_rowbytes(png, info));
    // Fed, this thread unfilters and fits while the feed's inflates.
    pipe = std::make_unique<RowPipe>(*fitter, row.size(), !fed && vips_concurrency_get() > 1);
    for (int y = 0; y < size.h; ++y) {
        png_read_row(png, row.data(), nullptr);
        pipe->push(row.data());
    }
    pipe->finish();
    // The chunks after the pixels, up to the end: a file cut there is still cut.
    png_read_end(png, nullptr);
    return true;
}

// One read of the file by libpng, its pixels inflated ahead by `feed` when there is one.
std::optional<FittedPicture> read_png(std::span<const std::uint8_t> bytes, int fd, bool fed, int box_w, int box_h,
                                      bool& unlike) {
    FileStream file(bytes, fd);
    std::unique_ptr<InflatingFeed> feed;
    if (fed) feed = std::make_unique<InflatingFeed>(file, vips_concurrency_get() > 1);
    PngRead read{&file, feed.get()};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, on_error, on_warning);
    if (png == nullptr) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    struct Destroy {
        png_structp& png;
        png_infop& info;
        ~Destroy() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
    } destroy{png, info};
    if (info == nullptr) return std::nullopt;
    png_set_read_fn(png, &read, on_read);
    // An ICC profile is never applied here, so whether it is a faulty sRGB one is no concern.
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    skip_unused_chunks(png);

    std::unique_ptr<RowFitter> fitter;
    std::unique_ptr<RowPipe> pipe;  // after the fitter: its thread stops before the fitter goes
    std::vector<std::uint8_t> row;
    FitSize size{};
    bool plain = false;
    const bool read_through = decode(png, info, fed, box_w, box_h, fitter, pipe, row, size, plain);
    if (read_through && !plain) return std::nullopt;  // a layout left to libvips, whatever its pixels
    if (!read_through || read.warned) {
        unlike = feed && feed->stop() == InflatingFeed::Stop::unlike;
        return std::nullopt;
    }
    return FittedPicture{fitter->result(), size.w, size.h, "PNG"};
}

}  // namespace

std::optional<FittedPicture> fit_png_by_rows(std::span<const std::uint8_t> bytes, int fd, int box_w, int box_h) {
    report_ihdr_size(bytes);
    bool unlike = false;
    auto fitted = read_png(bytes, fd, true, box_w, box_h, unlike);
    // A stream ISA-L and zlib might judge apart, or chunks out of their order: libpng alone
    // then reads the file as it always did, and its verdict stands.
    if (!fitted && unlike) fitted = read_png(bytes, fd, false, box_w, box_h, unlike);
    return fitted;
}

}  // namespace lumaro::decoder
