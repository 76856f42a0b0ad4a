/*
 * Turns PNM files held in memory into 8-bit images of one or three bands, from the plain kinds (P1
 * to P3) and the binary ones (P5, P6). The looks_like functions test the first bytes and must pass
 * before the matching reader runs, since the readers take the magic number as given. Both readers
 * pull the sizes through HeaderReader, check that the file can hold that many samples before
 * allocating, and map samples to 0..255 with scaled(). Bad input ends in std::runtime_error.
 */
#include "decoder/pnm_reader.h"

#include <glib.h>

#include <cctype>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>

#include "decoder/header_report.h"
#include "base/c_handle.h"

namespace lumaro {

namespace {

// Reads one header number: whitespace and '#' comments may stand before it.
class HeaderReader {
public:
    explicit HeaderReader(std::span<const std::uint8_t> file) : file_(file) {}

    long number() {
        for (;;) {
            if (at_ >= file_.size()) throw std::runtime_error("PNM: header ends early");
            const auto c = file_[at_];
            if (c == '#') {
                while (at_ < file_.size() && file_[at_] != '\n' && file_[at_] != '\r') ++at_;
            } else if (std::isspace(c)) {
                ++at_;
            } else {
                break;
            }
        }
        // A sign is refused here too, so number() never returns a negative value.
        if (!std::isdigit(file_[at_])) throw std::runtime_error("PNM: bad header");
        long value = 0;
        while (at_ < file_.size() && std::isdigit(file_[at_])) {
            value = value * 10 + (file_[at_++] - '0');
            // Tested after each digit, so a long run of digits stops early, and the callers' casts
            // to int lose nothing.
            if (value > std::numeric_limits<int>::max()) throw std::runtime_error("PNM: bad header");
        }
        // at_ now rests on the character that ended the digits: for "P5 2 2 255\n" that is 10, and
        // data_start() gives 11.
        return value;
    }

    // The data starts after the one whitespace character that ends the header.
    std::size_t data_start() const { return at_ + 1; }
    void skip(std::size_t n) { at_ += n; }

private:
    std::span<const std::uint8_t> file_;
    std::size_t at_ = 0;
};

// Scales a sample from 0..maxval to 0..255, rounded; a value above the maximum is damage,
// shown as full.
std::uint8_t scaled(unsigned value, unsigned maxval) {
    // Callers ensure maxval is at least 1, as it divides below. Adding half of it rounds to
    // nearest: 1 of 4 gives (255 + 2) / 4 = 64. The largest product, 65535 * 255, fits in 32 bits.
    if (value > maxval) value = maxval;
    return static_cast<std::uint8_t>((value * 255u + maxval / 2) / maxval);
}

}  // namespace

bool looks_like_plain_pnm(std::span<const std::uint8_t> head) {
    return head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '3' &&
           (std::isspace(head[2]) || head[2] == '#');
}

vips::VImage read_plain_pnm(std::span<const std::uint8_t> file) {
    HeaderReader header(file);
    header.skip(2);
    const char kind = static_cast<char>(file[1]);
    const long width = header.number();
    const long height = header.number();
    // A bitmap's header has no maximum; reading one would swallow its first samples.
    const long maxval = kind == '1' ? 1 : header.number();
    if (width < 1 || height < 1) throw std::runtime_error("PNM: bad picture size");
    if (maxval < 1 || maxval > 65535) throw std::runtime_error("PNM: bad maximum value");
    const int bands = kind == '3' ? 3 : 1;
    decoder::report_header(static_cast<int>(width), static_cast<int>(height),
                           decoder::whole_frame_bytes(static_cast<int>(width), static_cast<int>(height), bands,
                                                      maxval > 255 ? 2 : 1));
    // Each sample takes at least two characters (a digit and a separator), a bitmap's one.
    const std::size_t samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * bands;
    // A cheap bound before g_malloc, which aborts the process when it fails: a few bytes claiming
    // 40000 x 40000 stop here. The loop below still finds the exact end.
    if (samples / (kind == '1' ? 1 : 2) > file.size()) throw std::runtime_error("PNM: data ends before the picture does");

    CHandle<std::uint8_t, g_free> pixels(static_cast<std::uint8_t*>(g_malloc(samples)));
    // Back on the character right after the last header number, because the loop skips separators
    // and comments itself.
    std::size_t at = header.data_start() - 1;
    for (std::size_t i = 0; i < samples; ++i) {
        // Whitespace and comments between samples; a bitmap's digits need no separator.
        while (at < file.size() && (std::isspace(file[at]) || file[at] == '#')) {
            if (file[at] == '#') {
                while (at < file.size() && file[at] != '\n' && file[at] != '\r') ++at;
            } else {
                ++at;
            }
        }
        if (at >= file.size()) throw std::runtime_error("PNM: data ends before the picture does");
        if (!std::isdigit(file[at])) throw std::runtime_error("PNM: bad sample");
        if (kind == '1') {
            // One character is one sample, so "10" gives 0, then 255.
            pixels.get()[i] = file[at++] == '0' ? 255 : 0;  // 1 is black
            continue;
        }
        unsigned value = 0;
        while (at < file.size() && std::isdigit(file[at])) {
            value = value * 10 + (file[at++] - '0');
            // Values between maxval and 65535 pass and are clamped by scaled(); larger ones throw
            // before they can overflow.
            if (value > 65535) throw std::runtime_error("PNM: bad sample");
        }
        pixels.get()[i] = scaled(value, static_cast<unsigned>(maxval));
    }
    // The image takes over the buffer and frees it with g_free, hence g_malloc above and release()
    // here.
    return vips::VImage::new_from_memory_steal(pixels.release(), samples, static_cast<int>(width),
                                               static_cast<int>(height), bands, VIPS_FORMAT_UCHAR);
}

bool looks_like_binary_pnm(std::span<const std::uint8_t> head) {
    // A comment may follow the magic number at once: ImageMagick 7 then reads a size of zero.
    return head.size() >= 3 && head[0] == 'P' && (head[1] == '5' || head[1] == '6') &&
           (std::isspace(head[2]) || head[2] == '#');
}

vips::VImage read_binary_pnm(std::span<const std::uint8_t> file) {
    HeaderReader header(file);
    header.skip(2);
    const long width = header.number();
    const long height = header.number();
    const long maxval = header.number();
    if (width < 1 || height < 1) throw std::runtime_error("PNM: bad picture size");
    if (maxval < 1 || maxval > 65535) throw std::runtime_error("PNM: bad maximum value");

    const int bands = file[1] == '6' ? 3 : 1;
    const std::size_t sample_bytes = maxval > 255 ? 2 : 1;
    const std::size_t samples =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * bands;
    const std::size_t start = header.data_start();
    // start is one past the size when the file ends at the header's last digit; testing that first
    // keeps the unsigned subtraction from wrapping. A 2 x 2 P6 with 16-bit samples needs 24 bytes
    // from start.
    if (start > file.size() || (file.size() - start) / sample_bytes < samples) {
        throw std::runtime_error("PNM: data ends before the picture does");
    }
    const std::uint8_t* data = file.data() + start;
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    // Only these samples are already in final form, so the image points into `file`, which must
    // outlive it; any other maximum gets a buffer of its own.
    if (maxval == 255) {
        return vips::VImage::new_from_memory(const_cast<std::uint8_t*>(data), samples, w, h, bands,
                                             VIPS_FORMAT_UCHAR);
    }

    CHandle<std::uint8_t, g_free> pixels(static_cast<std::uint8_t*>(g_malloc(samples)));
    const auto scale = [maxval](unsigned value) { return scaled(value, static_cast<unsigned>(maxval)); };
    if (sample_bytes == 2) {
        for (std::size_t i = 0; i < samples; ++i) {
            // The high byte comes first: 0x01 0x00 is 256.
            pixels.get()[i] = scale((static_cast<unsigned>(data[2 * i]) << 8) | data[2 * i + 1]);
        }
    } else {
        for (std::size_t i = 0; i < samples; ++i) pixels.get()[i] = scale(data[i]);
    }
    return vips::VImage::new_from_memory_steal(pixels.release(), samples, w, h, bands, VIPS_FORMAT_UCHAR);
}

}  // namespace lumaro
