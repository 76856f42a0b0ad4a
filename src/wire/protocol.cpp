/*
 * Moves one protocol message at a time over a socket, with file descriptors riding along as
 * SCM_RIGHTS control data, and words the refusal of an oversized picture. The sender packs payload
 * and descriptors into a single sendmsg call. The receiver gathers what arrived into a local array
 * first and copies it to the caller only once the whole message is accepted. Both retry when a
 * signal interrupts them.
 */
#include "wire/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumaro::decoder {

namespace {

// More descriptors than the protocol ever sends in one message.
constexpr std::size_t kRoom = 16;

}  // namespace

bool send_message(int socket, const void* data, std::size_t size, std::span<const int> fds) {
    iovec iov{const_cast<void*>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(kRoom * sizeof(int))] = {};
    if (!fds.empty()) {
        if (fds.size() > kRoom) {
            errno = EINVAL;
            return false;
        }
        msg.msg_control = control;
        // Pointer and length must be set before CMSG_FIRSTHDR, which yields null when the control
        // area is too small for a header.
        msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
    }
    for (;;) {
        if (sendmsg(socket, &msg, MSG_NOSIGNAL) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

long receive_message(int socket, void* buffer, std::size_t capacity, std::span<int> fds,
                     std::size_t* received_count) {
    // Filled before anything can fail, so every error return leaves -1 in each slot.
    std::fill(fds.begin(), fds.end(), -1);
    *received_count = 0;
    iovec iov{buffer, capacity};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for more descriptors than are expected, so that extra ones arrive here (and are
    // closed) rather than being counted on to be dropped by the kernel.
    alignas(cmsghdr) char control[CMSG_SPACE(kRoom * sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    long got;
    do {
        got = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -1;

    int received[kRoom];
    std::size_t count = 0;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the header too: with 4-byte ints and a 16-byte header, two descriptors
        // give 24, and (24 - 16) / 4 = 2.
        const std::size_t n = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n && count < kRoom; ++i) {
            std::memcpy(&received[count++], CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
        }
    }
    // A message cut short, or with more descriptors than expected, is not trusted.
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || count > fds.size()) {
        for (std::size_t i = 0; i < count; ++i) close(received[i]);
        // Set after the closes, since close() may itself change errno.
        errno = EBADMSG;
        return -1;
    }
    std::copy_n(received, count, fds.begin());
    *received_count = count;
    return got;
}

std::string memory_refusal(std::uint64_t needed_bytes, std::uint64_t limit_bytes) {
    // Rounds up, while the limit below rounds down, so a need just over the limit never reads as
    // equal: 104857601 bytes against 104857600 gives 101 MB against 100 MB.
    const auto megabytes = [](std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20); };
    return "The picture would need " + megabytes(needed_bytes) + " MB of memory to decode, more than the " +
           std::to_string(limit_bytes >> 20) + " MB one picture may use";
}

}  // namespace lumaro::decoder
