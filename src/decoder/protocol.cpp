/*
 * Passes one message per call over a socket, with an optional file descriptor carried beside the
 * bytes as SCM_RIGHTS ancillary data. A call interrupted by a signal is retried, and other
 * failures go back to the caller with errno set.
 */
#include "decoder/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumaro::decoder {

bool send_message(int socket, const void* data, std::size_t size, int fd) {
    iovec iov{const_cast<void*>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // Without a descriptor the control fields stay zero, so the message carries no ancillary data.
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    }
    for (;;) {
        if (sendmsg(socket, &msg, MSG_NOSIGNAL) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

long receive_message(int socket, void* buffer, std::size_t capacity, int* fd) {
    *fd = -1;
    iovec iov{buffer, capacity};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    long got;
    do {
        // Close-on-exec is set as the descriptor arrives, leaving no moment in which another
        // thread's exec could inherit it.
        got = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS &&
            cmsg->cmsg_len == CMSG_LEN(sizeof(int))) {
            std::memcpy(fd, CMSG_DATA(cmsg), sizeof(int));
        }
    }
    // A message cut short, or with descriptors we did not ask for, is not trusted.
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
        // Set after close(), which may change errno itself.
        errno = EMSGSIZE;
        return -1;
    }
    return got;
}

}  // namespace lumaro::decoder
