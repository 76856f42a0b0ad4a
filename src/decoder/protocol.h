#pragma once

// What the viewer and its decoder processes say to each other over a SOCK_SEQPACKET socket:
// one request (the box, with the open picture file attached) and one reply (the fitted
// picture's numbers, with a sealed memfd of its pixels attached, or a failure message).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace lumaro::decoder {

// The socket the decoder process finds its viewer on.
inline constexpr int kSocketFd = 3;

struct Request {
    std::int32_t box_w;
    std::int32_t box_h;
};

enum class Status : std::int32_t { fitted = 0, failed = 1, out_of_memory = 2 };

struct ReplyHeader {
    Status status;
    std::int32_t orig_w;
    std::int32_t orig_h;
    std::int32_t width;
    std::int32_t height;
    std::int32_t bands;
    char format[32];
    std::uint32_t message_size;  // bytes of failure message after the header
};

inline constexpr std::size_t kMaxMessage = 16 * 1024;
inline constexpr std::size_t kMaxReply = sizeof(ReplyHeader) + kMaxMessage;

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

// Sends `size` bytes of `data` as one message, with `fd` attached when it is 0 or more.
// Returns false when the peer is gone. Never raises SIGPIPE.
bool send_message(int socket, const void* data, std::size_t size, int fd = -1);

// Receives one message into `buffer`; `fd` gets the attached descriptor, or -1 when none came.
// Returns the message size, 0 when the peer has closed, -1 on error. Every descriptor that
// arrives is closed unless it is the one accepted: a message with more than one, or one cut
// short, is an error (EBADMSG) and leaves nothing open.
long receive_message(int socket, void* buffer, std::size_t capacity, int* fd);

}  // namespace lumaro::decoder
