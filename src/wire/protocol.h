#pragma once

// What the viewer and its decoder processes say to each other over SOCK_SEQPACKET sockets.
//
// A decoder template is started once for each thread that loads pictures. It loads and starts
// the libraries, confines itself, and never opens a picture: on its socket
//   template -> viewer  Hello, once: what confinement it achieved and which extensions it reads.
//   viewer -> template  Fork, with one descriptor attached: the new decoder's end of a socket
//                       of its own. The template hands it to a decoder for one picture, forked
//                       ahead and ready.
//   template -> viewer  Forked: the new decoder's pid.
//   viewer -> template  Reap, once the viewer has ended that decoder (or seen it end).
//   template -> viewer  Reaped: how it ended.
// The forked decoder serves exactly one picture on its own socket and is then ended:
//   viewer -> decoder   Request, with two descriptors attached: the open picture file and the
//                       memory file the fitted pixels go into (made and sized by the viewer).
//   decoder -> viewer   at most one Reply of status `header` once the picture's size is known,
//                       then exactly one final Reply, carrying the request's id.
//
// The viewer trusts nothing of what comes back from a decoder: every field is checked on its
// side. The template has seen no file, so what it says is what its code does.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "wire/outcome.h"

namespace lumaro::decoder {

// The socket the decoder process finds its viewer on.
inline constexpr int kSocketFd = 3;

inline constexpr std::uint32_t kProtocolVersion = 4;

// The layers of confinement a decoder reports it has applied.
enum Layer : std::uint32_t {
    kNoNewPrivileges = 1u << 0,
    kNoCapabilities = 1u << 1,
    kSeccomp = 1u << 2,        // the system-call allow-list is loaded
    kLandlock = 1u << 3,       // the file system is confined to the libraries' folders
    kNoOpening = 1u << 4,      // seccomp refuses opening any file at all
    kNoCoreDumps = 1u << 5,
    kAddressSpace = 1u << 6,   // the address-space ceiling is set
};

struct Hello {
    std::uint32_t version;
    std::uint32_t layers;     // Layer bits
    std::int32_t landlock_abi;
    char extensions[160];     // ".avif .bmp ..." the decoder reads, space-separated, NUL-padded
};

// To the template.
enum class TemplateCall : std::uint32_t { fork = 1, reap = 2 };
struct TemplateRequest {
    TemplateCall call;
    std::int32_t pid;  // reap: the decoder to reap
};
// From the template: the forked decoder's pid (0 and `error` set when it could not fork), or
// the reaped decoder's wait status.
struct TemplateReply {
    TemplateCall call;
    std::int32_t pid;
    std::int32_t error;        // an errno value
    std::int32_t threads;      // fork refused: the threads the template had
    std::int32_t wait_status;  // reap
};

struct Request {
    std::uint32_t id;
    std::int32_t box_w;
    std::int32_t box_h;
    std::uint32_t reserved;
    // What this one picture may hold while it decodes: a reader whose header says it needs
    // more refuses the picture before it allocates, and libjpeg keeps to it as its own limit.
    std::uint64_t memory_limit;
};

// How the fitted pixels lie in the answer memory: rows without padding, one 32-bit word a pixel
// in the machine's byte order, alpha in the top byte, then red, green and blue: the window
// system's own raster layout, so that the window shows them without converting or copying.
enum class PixelLayout : std::int32_t {
    opaque = 1,         // alpha 255 everywhere
    premultiplied = 2,  // colour already multiplied by alpha
};

struct ReplyHeader {
    std::uint32_t id;  // the request's
    Outcome status;  // only what a decoder sends
    std::int32_t orig_w;
    std::int32_t orig_h;
    std::int32_t width;
    std::int32_t height;
    PixelLayout layout;
    char format[32];
    // Calls the sandbox refused while this request was served, when the decoder was started
    // to report them (tests only); the first few, and how many in all.
    std::uint32_t refused_count;
    std::int32_t refused[8];
    std::uint32_t message_size;  // bytes of failure message after the header
    // With status `header`: the memory the chosen reader will need for the picture, as far
    // as its header tells (0 when it reads by rows and needs little).
    std::uint64_t needed_bytes;
};

inline constexpr std::size_t kMaxMessage = 4 * 1024;
inline constexpr std::size_t kMaxReply = sizeof(ReplyHeader) + kMaxMessage;

// Bytes of answer memory a box needs: four a pixel.
inline std::size_t answer_bytes(int box_w, int box_h) {
    return static_cast<std::size_t>(std::max(box_w, 1)) * static_cast<std::size_t>(std::max(box_h, 1)) * 4;
}

// The largest picture the viewer accepts a claim of: libvips's own coordinate limit a side, which
// no reader here goes beyond, and as many pixels as the fastest reader (JPEG at 1/8 scale, about
// 330 megapixels a second) decodes in the longest processor time a picture is ever given.
inline constexpr std::int64_t kMaxSide = 10'000'000;
inline constexpr double kMaxPixels = 330e6 * 60;

inline bool plausible_size(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
           static_cast<double>(width) * static_cast<double>(height) <= kMaxPixels;
}

struct FitSize {
    int w;
    int h;
};

// The size of a w x h picture fitted inside box_w x box_h: never larger than the picture, at
// least 1 pixel a side. The decoder fits to it, and the viewer refuses a reply of another size.
inline FitSize fit_inside(int w, int h, int box_w, int box_h) {
    box_w = std::max(box_w, 1);
    box_h = std::max(box_h, 1);
    if (w <= box_w && h <= box_h) return {w, h};
    const double scale = std::min(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
    return {std::clamp(static_cast<int>(std::lround(w * scale)), 1, box_w),
            std::clamp(static_cast<int>(std::lround(h * scale)), 1, box_h)};
}

// "The picture would need 12400 MB of memory to decode, more than the 11000 MB one picture may
// use": said by the decoder that refuses such a picture, and by the viewer if it goes on.
std::string memory_refusal(std::uint64_t needed_bytes, std::uint64_t limit_bytes);

// Sends `size` bytes of `data` as one message, with the descriptors in `fds` attached.
// Returns false when the peer is gone. Never raises SIGPIPE.
bool send_message(int socket, const void* data, std::size_t size, std::span<const int> fds = {});

// Receives one message into `buffer`. Up to `fds.size()` attached descriptors land in `fds`
// (the rest of it is set to -1) and their count in `*received`. Returns the message size, 0 when
// the peer has closed, -1 on error. A message with more descriptors than `fds` holds, or one
// cut short, is an error (EBADMSG) and leaves nothing open.
long receive_message(int socket, void* buffer, std::size_t capacity, std::span<int> fds,
                     std::size_t* received);

}  // namespace lumaro::decoder
