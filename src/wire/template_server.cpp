#include "wire/template_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "wire/protocol.h"

namespace lumaro::decoder {

namespace {

// /proc/self/stat, opened before the sandbox closes /proc; read again at every fork.
int stat_fd = -1;

void reply(const TemplateReply& answer) { send_message(kSocketFd, &answer, sizeof answer); }

// Decoders the viewer has been handed and has ended since (it asks for the next fork only
// once it has) are reaped before that fork, unless it asked how one ended: the viewer goes on
// to show its picture while the kernel takes the last one down. Until then a pid stays the
// decoder's, so a signal the viewer sends cannot reach another process.
void reap_released(std::set<pid_t>& handed) {
    for (auto it = handed.begin(); it != handed.end();) {
        it = waitpid(*it, nullptr, WNOHANG) == *it ? handed.erase(it) : std::next(it);
    }
}

// The decoder forked ahead of the next picture, waiting for it on `channel`.
struct Spare {
    pid_t pid = 0;
    int channel = -1;  // the template's end
    int error = 0;     // an errno value when there is none
    int threads = 0;   // EDEADLK: the threads the template had
};

// Forks the next picture's decoder, which gets ready while the last picture is decoded:
// `prepare` runs in it first, then it waits for the viewer's socket, takes it as kSocketFd and
// runs `one_picture`. Its line to the template stands on kSocketFd meanwhile, so that nothing
// `prepare` opens can take that number.
Spare fork_spare(pid_t self, const std::function<void()>& prepare,
                 const std::function<int()>& one_picture) {
    Spare spare;
    if (const int threads = own_threads(); threads != 1) {
        spare.error = EDEADLK;
        spare.threads = threads;
        return spare;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        spare.error = errno;
        return spare;
    }
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != self) _exit(0);
        // Nothing of the template's but what its libraries hold: not its line to the viewer.
        if (dup2(ends[1], kSocketFd) != kSocketFd) _exit(2);
        close(ends[0]);
        close(ends[1]);
        if (stat_fd >= 0) close(stat_fd);
        // Named for what it is, as `ps` shows it: ready, and then at work on a picture.
        prctl(PR_SET_NAME, kReadyName);
        prepare();
        char go = 0;
        int fds[1] = {-1};
        std::size_t received = 0;
        if (receive_message(kSocketFd, &go, sizeof go, fds, &received) <= 0 || received != 1)
            _exit(0);
        if (dup2(fds[0], kSocketFd) != kSocketFd) _exit(2);
        close(fds[0]);
        prctl(PR_SET_NAME, kWorkingName);
        _exit(one_picture());
    }
    close(ends[1]);
    if (child < 0) {
        spare.error = errno;
        close(ends[0]);
        return spare;
    }
    spare.pid = child;
    spare.channel = ends[0];
    return spare;
}

// Hands the viewer's socket to the spare; false when it has died meanwhile (then reaped).
bool hand_over(Spare& spare, int socket) {
    const char go = 1;
    const int fds[] = {socket};
    const bool handed = send_message(spare.channel, &go, sizeof go, fds);
    close(spare.channel);
    spare.channel = -1;
    if (!handed) {
        while (waitpid(spare.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return handed;
}

}  // namespace

void prepare_template() {
    if (stat_fd < 0) stat_fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
}

int own_threads() {
    if (stat_fd < 0) return 0;
    char text[1024];
    const ssize_t got = pread(stat_fd, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    const std::string_view stat(text, static_cast<std::size_t>(got));
    // The name in parentheses may hold spaces and parentheses of its own: fields are counted
    // from the last ')' on, where the space before the state, the third field, stands.
    const std::size_t after_name = stat.rfind(')');
    if (after_name == std::string_view::npos) return 0;
    std::size_t at = after_name + 1;
    for (int field = 3; field < 20; ++field) {  // to the space before the 20th, the threads
        at = stat.find(' ', at + 1);
        if (at == std::string_view::npos) return 0;
    }
    return std::atoi(stat.data() + at + 1);
}

void serve_template(const std::function<void()>& prepare, const std::function<int()>& one_picture) {
    const pid_t self = getpid();
    std::set<pid_t> handed;  // given to the viewer and not reaped yet
    Spare spare = fork_spare(self, prepare, one_picture);
    for (;;) {
        TemplateRequest call{};
        int fds[1] = {-1};
        std::size_t received = 0;
        const long got = receive_message(kSocketFd, &call, sizeof call, fds, &received);
        if (got <= 0) {
            if (got < 0 && errno == EBADMSG) continue;
            return;  // the viewer is gone; the decoders die with the template
        }
        const int socket = fds[0];
        TemplateReply answer{};
        answer.call = call.call;
        if (static_cast<std::size_t>(got) != sizeof call) {
            answer.error = EINVAL;
        } else if (call.call == TemplateCall::reap) {
            answer.pid = call.pid;
            if (handed.erase(call.pid) == 0) {
                answer.error = ECHILD;
            } else {
                int status = 0;
                while (waitpid(call.pid, &status, 0) < 0 && errno == EINTR) {
                }
                answer.wait_status = status;
            }
        } else if (call.call != TemplateCall::fork || received != 1) {
            answer.error = EINVAL;
        } else {
            reap_released(handed);
            // A spare that died before its picture (the machine's memory ran out, say) is
            // replaced once.
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (spare.pid == 0) spare = fork_spare(self, prepare, one_picture);
                if (spare.pid == 0) {
                    answer.error = spare.error;
                    answer.threads = spare.threads;
                    break;
                }
                Spare taken = std::exchange(spare, Spare{});
                if (hand_over(taken, socket)) {
                    handed.insert(taken.pid);
                    answer.pid = taken.pid;
                    break;
                }
            }
            if (answer.pid == 0 && answer.error == 0) answer.error = ECHILD;
        }
        if (socket >= 0) close(socket);
        reply(answer);
        // The next picture's decoder gets ready while this one is decoded.
        if (call.call == TemplateCall::fork && spare.pid == 0)
            spare = fork_spare(self, prepare, one_picture);
    }
}

}  // namespace lumaro::decoder
