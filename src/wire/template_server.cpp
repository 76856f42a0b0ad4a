#include "wire/template_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string_view>

#include "wire/protocol.h"

namespace lumaro::decoder {

namespace {

// /proc/self/stat, opened before the sandbox closes /proc; read again at every fork.
int stat_fd = -1;

void reply(const TemplateReply& answer) { send_message(kSocketFd, &answer, sizeof answer); }

// Decoders the viewer has ended without asking how they ended are reaped here, before the
// next fork: the viewer goes on to show its picture while the kernel takes the last one down.
void reap_ended(std::set<pid_t>& forked) {
    for (auto it = forked.begin(); it != forked.end();) {
        it = waitpid(*it, nullptr, WNOHANG) == *it ? forked.erase(it) : std::next(it);
    }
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

void serve_template(const std::function<int(int threads)>& one_picture) {
    const pid_t self = getpid();
    std::set<pid_t> forked;  // not reaped yet: their pids cannot be taken by another process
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
        if (call.call == TemplateCall::fork) reap_ended(forked);
        if (static_cast<std::size_t>(got) != sizeof call) {
            answer.error = EINVAL;
        } else if (call.call == TemplateCall::reap) {
            answer.pid = call.pid;
            if (forked.erase(call.pid) == 0) {
                answer.error = ECHILD;
            } else {
                int status = 0;
                while (waitpid(call.pid, &status, 0) < 0 && errno == EINTR) {
                }
                answer.wait_status = status;
            }
        } else if (call.call != TemplateCall::fork || received != 1) {
            answer.error = EINVAL;
        } else if (const int threads = own_threads(); threads != 1) {
            answer.error = EDEADLK;
            answer.threads = threads;
        } else {
            const pid_t child = fork();
            if (child == 0) {
                // One picture's decoder: its own socket in the template's place, and nothing
                // of the template's but what its libraries hold.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != self) _exit(0);
                if (dup2(socket, kSocketFd) != kSocketFd) _exit(2);
                close(socket);
                if (stat_fd >= 0) close(stat_fd);
                _exit(one_picture(call.threads));
            }
            if (child < 0) {
                answer.error = errno;
            } else {
                forked.insert(child);
                answer.pid = child;
            }
        }
        if (socket >= 0) close(socket);
        reply(answer);
    }
}

}  // namespace lumaro::decoder
