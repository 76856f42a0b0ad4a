// A decoder that answers the way a compromised one might: `fake_decoder MODE`. It reads one
// request and replies per MODE; the viewer must refuse every such reply cleanly.

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fcntl.h>
#include <string_view>

#include "decoder/protocol.h"

namespace {

using namespace lumaro::decoder;

int sealed_memfd(std::size_t size, bool seal = true) {
    const int fd = memfd_create("fake", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) _exit(2);
    if (seal) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

void send_with_fds(const ReplyHeader& header, int first, int second) {
    iovec iov{const_cast<ReplyHeader*>(&header), sizeof header};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int fds[2] = {first, second};
    std::memcpy(CMSG_DATA(cmsg), fds, sizeof fds);
    sendmsg(kSocketFd, &msg, MSG_NOSIGNAL);
}

ReplyHeader picture(int orig_w, int orig_h, int w, int h, int bands = 4) {
    ReplyHeader header{};
    header.status = Status::fitted;
    header.orig_w = orig_w;
    header.orig_h = orig_h;
    header.width = w;
    header.height = h;
    header.bands = bands;
    std::strcpy(header.format, "PNG");
    return header;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    for (;;) {
        Request request{};
        int file = -1;
        if (receive_message(kSocketFd, &request, sizeof request, &file) <= 0) return 0;
        close(file);
        const int w = request.box_w, h = request.box_h;
        if (mode == "linger") {
            close(kSocketFd);  // gone as far as the viewer can tell, yet still running
            for (;;) pause();
        } else if (mode == "silent") {
            for (;;) pause();
        } else if (mode == "two-descriptors") {
            send_with_fds(picture(w, h, w, h), sealed_memfd(std::size_t(w) * h * 4),
                          sealed_memfd(std::size_t(w) * h * 4));
        } else if (mode == "oversized") {
            const ReplyHeader header = picture(16000, 16000, 16000, 16000);
            send_message(kSocketFd, &header, sizeof header, sealed_memfd(4096));
        } else if (mode == "contradicting") {
            // Claims a picture twice the box's width, handed back at the box's full size.
            const ReplyHeader header = picture(2 * w, 4 * h, w, h);
            send_message(kSocketFd, &header, sizeof header, sealed_memfd(std::size_t(w) * h * 4));
        } else if (mode == "short-memfd") {
            const ReplyHeader header = picture(w, h, w, h);
            send_message(kSocketFd, &header, sizeof header, sealed_memfd(16));
        } else if (mode == "unsealed") {
            const ReplyHeader header = picture(w, h, w, h);
            send_message(kSocketFd, &header, sizeof header,
                         sealed_memfd(std::size_t(w) * h * 4, false));
        } else if (mode == "unknown-status") {
            ReplyHeader header = picture(w, h, w, h);
            header.status = static_cast<Status>(7);
            send_message(kSocketFd, &header, sizeof header);
        } else {
            return 1;
        }
    }
}
