#pragma once

// What the viewer and its decoder processes say to each other over a SOCK_SEQPACKET socket:
// one request (the box, with the open picture file attached) and one reply (the fitted
// picture's numbers, with a sealed memfd of its pixels attached, or a failure message).

#include <cstddef>
#include <cstdint>
#include <string>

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

// Sends `size` bytes of `data` as one message, with `fd` attached when it is 0 or more.
// Returns false when the peer is gone. Never raises SIGPIPE.
bool send_message(int socket, const void* data, std::size_t size, int fd = -1);

// Receives one message into `buffer`; `fd` gets an attached descriptor or -1. Returns the
// message size, 0 when the peer has closed, -1 on error.
long receive_message(int socket, void* buffer, std::size_t capacity, int* fd);

}  // namespace lumaro::decoder
