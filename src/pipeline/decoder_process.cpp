/*
 * Spawns a decoder joined to the viewer by a socket pair, and later kills and reaps it. The
 * constructor either leaves a running process with its pid and socket set, or throws. died() only
 * looks, leaving the dead process unreaped so that its pid stays taken until end() collects it.
 * The destructor calls end(), which does its work once.
 */
#include "pipeline/decoder_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "wire/protocol.h"

namespace lumaro {

namespace {

// The pointers lead into the given strings, which must stay alive and unchanged until the spawn
// returns. The closing null is how the spawned program's argv and environment end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (auto& t : texts) list.push_back(t.data());
    list.push_back(nullptr);
    return list;
}

// posix_spawn's attribute objects, released however the start ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

DecoderProcess::DecoderProcess(const std::vector<std::string>& argv,
                               const std::vector<std::string>& environment) {
    int ends[2];
    // Close-on-exec keeps both ends out of other programs the viewer starts. The decoder gets its
    // end through the dup2 action below, whose copy does not carry the flag. SOCK_SEQPACKET keeps
    // message boundaries.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error(std::string("The decoder could not be started: ") +
                                 std::strerror(errno));
    }
    const UniqueFd theirs(ends[1]);  // the decoder's end, ours only until it is spawned
    UniqueFd ours(ends[0]);

    SpawnSetup setup;
    // Its own standard streams: a terminal the viewer was started from is out of reach.
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#endif
    posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), decoder::kSocketFd);
    // Its own session (no controlling terminal), default signal handling, nothing blocked.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment;
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(env);
    // The first argument is used as a path, with no search of PATH, so argv must not be empty. The
    // error comes back as the return value, not in errno.
    const int spawned = posix_spawn(&pid_, args.front().c_str(), &setup.actions, &setup.attributes,
                                    arg_pointers.data(), env_pointers.data());
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("The decoder " + args.front() +
                                 " could not be started: " + std::strerror(spawned));
    }
    socket_ = std::move(ours);
}

DecoderProcess::~DecoderProcess() { end(); }

bool DecoderProcess::died() const {
    if (ended_) return true;
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when the process is still running. The zeroed info then
    // has no pid in it, which is what the comparison tells apart.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

int DecoderProcess::end() {
    if (ended_ || pid_ <= 0) return status_;
    ended_ = true;
    socket_.reset();
    // Until waitpid below the pid cannot be reused, so the signal is harmless to others even if
    // the decoder has already exited; in that case its own exit status is the one returned.
    kill(pid_, SIGKILL);
    // A signal arriving in the viewer can interrupt the wait, and giving up then would leave a
    // zombie.
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    return status_;
}

}  // namespace lumaro
