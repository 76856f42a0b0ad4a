#include "pipeline/decoder_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <map>
#include <sstream>
#include <string>

#include "base/trace.h"
#include "base/unique_fd.h"
#include "decoder/protocol.h"
#include "pipeline/image_library.h"
#include "pipeline/limit_memo.h"

extern char** environ;

namespace lumaro {

namespace {

using Clock = std::chrono::steady_clock;

// Processor time: twice what the slowest valid picture met so far has needed (an
// 839-megapixel PNG, 4.7 to 9.7 s), whatever else the machine is doing. Wall time: only a
// ceiling for a decoder that waits instead of working. Memory: the decoder's own pages, 1.5
// times the largest peak of a valid picture over the shared corpus (1.7 GB, a 17,000 x 17,000
// AVIF, which its library can only decode whole); the file's pages are the system's page
// cache and do not count.
constexpr DecoderLimits kDefaultLimits{std::chrono::seconds(20), std::chrono::seconds(30),
                                       std::size_t{2560} << 20};
// Reserving is not using: this only refuses absurd reservations at once.
constexpr std::size_t kAddressSpace = std::size_t{64} << 30;
// How often a waiting thread looks at its decoder's memory.
constexpr auto kWatchInterval = std::chrono::milliseconds(20);

// Everything the threads share about decoders, under one lock.
struct Registry {
    std::mutex mutex;
    DecoderLimits limits = kDefaultLimits;
    std::vector<std::string> command;
    unsigned generation = 0;
    bool stopping = false;
    std::map<pid_t, DecodePriority> live;

    // While the window waits for a picture, the background decoders are paused: the picture
    // the user asked for gets the whole machine (both cores' caches and memory bandwidth
    // included, which scheduling priorities leave shared). Paused time does not count
    // against a background decoder's wall-clock limit.
    int window_decodes = 0;
    Clock::duration paused_before{};
    Clock::time_point paused_since{};

    void signal_background(int sig) {
        for (const auto& [pid, priority] : live) {
            if (priority == DecodePriority::background) kill(pid, sig);
        }
    }
    Clock::duration paused_total() const {
        return paused_before + (window_decodes > 0 ? Clock::now() - paused_since : Clock::duration{});
    }
};

Registry& registry() {
    static Registry* shared = new Registry;  // never destroyed: threads may outlive statics
    return *shared;
}

thread_local DecodePriority thread_priority = DecodePriority::window;

std::string decoder_executable() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    for (const auto& candidate :
         {self / "lumaro-decoder", self / "../libexec/lumaro-viewer/lumaro-decoder"}) {
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return LUMARO_DECODER_BUILD_PATH;
}

// A decoder gets no environment of the viewer's: nothing it decodes depends on one.
std::vector<std::string> decoder_environment() {
    std::vector<std::string> kept;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        for (const char* prefix : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS=", "LSAN_OPTIONS="}) {
            if (variable.starts_with(prefix)) kept.emplace_back(variable);
        }
    }
#endif
    return kept;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (auto& t : texts) list.push_back(t.data());
    list.push_back(nullptr);
    return list;
}

std::string seconds_text(std::chrono::seconds time) {
    return std::to_string(time.count()) + (time.count() == 1 ? " second" : " seconds");
}

// Processor time a process has used, all its threads together, in whole seconds rounded up.
long processor_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto after_name = text.rfind(')');
    if (after_name == std::string::npos) return 0;
    std::istringstream fields(text.substr(after_name + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3 to 13
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    const long ticks = sysconf(_SC_CLK_TCK);
    return static_cast<long>((user + system + static_cast<unsigned long long>(ticks) - 1) /
                             static_cast<unsigned long long>(ticks));
}

// Memory a process has of its own in use: anonymous and shared pages it touched, not the
// pages of files it maps (those are the page cache's, and go when memory is short).
std::size_t own_resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::size_t kb = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:") || line.starts_with("RssShmem:")) {
            kb += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    return kb * 1024;
}

// Pixels in a memfd from the decoder, mapped read-only for as long as the picture lives.
vips::VImage map_pixels(int memfd, int width, int height, int bands) {
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                             static_cast<std::size_t>(bands);
    struct stat info {};
    // Sealed against shrinking and writing: the decoder can neither cut the mapping short
    // (a SIGBUS here) nor change the pixels after handing them over.
    const int seals = fcntl(memfd, F_GET_SEALS);
    if (fstat(memfd, &info) != 0 || seals < 0 ||
        (seals & (F_SEAL_SHRINK | F_SEAL_WRITE)) != (F_SEAL_SHRINK | F_SEAL_WRITE) ||
        static_cast<std::size_t>(info.st_size) < size) {
        throw DecodeFailure("The decoder handed back unusable pixels");
    }
    void* pixels = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, memfd, 0);
    if (pixels == MAP_FAILED) throw DecodeFailure(std::strerror(errno));

    vips::VImage image =
        vips::VImage::new_from_memory(pixels, size, width, height, bands, VIPS_FORMAT_UCHAR);
    struct Mapping {
        void* address;
        std::size_t size;
    };
    g_signal_connect_data(image.get_image(), "postclose",
                          G_CALLBACK(+[](VipsImage*, gpointer data) {
                              auto* mapping = static_cast<Mapping*>(data);
                              munmap(mapping->address, mapping->size);
                          }),
                          new Mapping{pixels, size},
                          +[](gpointer data, GClosure*) { delete static_cast<Mapping*>(data); },
                          GConnectFlags(0));
    return image;
}

class DecoderProcess {
public:
    ~DecoderProcess() { end(); }

    void ensure_started() {
        if (pid_ > 0 && ended()) end();  // reaps it; a fresh one is started below
        if (pid_ < 0 || generation_ != current_generation()) start();
    }

    DecodedReply decode(int file_fd, int box_w, int box_h) {
        // A decoder that died between requests is only found out when the request fails to
        // go through: try once more with a fresh one.
        for (int attempt = 0;; ++attempt) {
            ensure_started();
            limit_request(box_w, box_h);
            const decoder::Request request{box_w, box_h};
            LUMARO_TRACE_POINT(DECODE_ASKED);
            if (decoder::send_message(socket_, &request, sizeof request, file_fd)) break;
            const DecodeFailure death = end_and_describe();
            if (attempt > 0) throw death;
        }
        answered_ = false;
        try {
            return await_reply(box_w, box_h);
        } catch (const DecodeFailure&) {
            // A picture the library could not read leaves the decoder as it was; anything
            // else (a limit, a broken reply) and the next picture gets a fresh one.
            if (!answered_) end();
            throw;
        }
    }

private:
    static unsigned current_generation() {
        std::lock_guard guard(registry().mutex);
        return registry().generation;
    }

    void start() {
        end();
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            throw DecodeFailure(std::string("cannot start the decoder: ") + std::strerror(errno));
        }
        const UniqueFd theirs(ends[1]);  // the decoder's end, ours only until it is spawned
        UniqueFd ours(ends[0]);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Its own standard streams: a terminal the viewer was started from is out of reach.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#endif
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), decoder::kSocketFd);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Its own session (no controlling terminal), default signal handling, nothing blocked.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> argv;
        std::vector<std::string> env = decoder_environment();
        pid_t pid = -1;
        int spawned = 0;
        {
            std::lock_guard guard(registry().mutex);
            if (registry().stopping) {
                posix_spawn_file_actions_destroy(&actions);
                posix_spawnattr_destroy(&attributes);
                throw DecodeFailure("The viewer is closing");
            }
            limits_ = registry().limits;
            generation_ = registry().generation;
            argv = registry().command;
            if (argv.empty()) argv = {decoder_executable()};
            argv.insert(argv.end(), {"--parent", std::to_string(getpid()), "--address-space",
                                     std::to_string(kAddressSpace)});
            auto args = pointers(argv);
            auto envp = pointers(env);
            spawned = posix_spawn(&pid, argv.front().c_str(), &actions, &attributes, args.data(),
                                  envp.data());
            if (spawned == 0) {
                registry().live.emplace(pid, thread_priority);
                if (thread_priority == DecodePriority::background && registry().window_decodes > 0) {
                    kill(pid, SIGSTOP);
                }
            }
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) {
            throw DecodeFailure("cannot start the decoder " + argv.front() + ": " +
                                std::strerror(spawned));
        }
        pid_ = pid;
        socket_ = ours.release();
        schedule();
    }

    // Background decoders take only the processor time nobody else wants: the picture the user
    // waits for is decoded first, the neighbours with what is left.
    void schedule() const {
        if (thread_priority != DecodePriority::background) return;
        sched_param param{};
        sched_setscheduler(pid_, SCHED_IDLE, &param);
    }

    // Per picture, set from outside so that the decoder cannot lift them: processor time from
    // now on, and how large a file (its shared-memory answer) it may write.
    void limit_request(int box_w, int box_h) const {
        const rlim_t used = static_cast<rlim_t>(processor_seconds(pid_));
        const rlimit cpu{used + static_cast<rlim_t>(limits_.processor_time.count()), RLIM_INFINITY};
        prlimit(pid_, RLIMIT_CPU, &cpu, nullptr);
        const rlim_t answer = static_cast<rlim_t>(std::max(box_w, 1)) *
                                  static_cast<rlim_t>(std::max(box_h, 1)) * 4 + 4096;
        const rlimit file_size{answer, RLIM_INFINITY};
        prlimit(pid_, RLIMIT_FSIZE, &file_size, nullptr);
    }

    // Ends the decoder for good and reaps it. Killed before it is waited for: one that has
    // closed its socket may still be running.
    int end() {
        if (socket_ >= 0) close(socket_);
        socket_ = -1;
        int status = 0;
        if (pid_ > 0) {
            {
                std::lock_guard guard(registry().mutex);
                registry().live.erase(pid_);
            }
            kill(pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
        return status;
    }

    // Whether the decoder has died since its last picture (killed with the others when a
    // viewer closed, say): found out now, its replacement starts before the request.
    bool ended() const {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }

    // Ends the decoder and says how it ended, in plain words.
    DecodeFailure end_and_describe() {
        const int status = end();
        if (WIFSIGNALED(status)) {
            const int sig = WTERMSIG(status);
            if (sig == SIGXCPU) {
                return DecodeFailure("The decoder needed more than " +
                                         seconds_text(limits_.processor_time) +
                                         " of processor time and was stopped",
                                     true);
            }
            const char* name = sigdescr_np(sig);
            return DecodeFailure("The decoder stopped unexpectedly (signal " + std::to_string(sig) +
                                 ": " + (name != nullptr ? name : "unknown") + ")");
        }
        return DecodeFailure("The decoder stopped unexpectedly (exit status " +
                             std::to_string(WEXITSTATUS(status)) + ")");
    }

    static Clock::duration paused_total() {
        std::lock_guard guard(registry().mutex);
        return registry().paused_total();
    }

    // Waits for the reply, watching the decoder's memory and the wall clock on the way.
    void await_ready() {
        const auto started = Clock::now();
        const auto paused_at_start = paused_total();
        for (;;) {
            pollfd ready{socket_, POLLIN, 0};
            const int polled = poll(&ready, 1, static_cast<int>(kWatchInterval.count()));
            if (polled > 0) return;
            if (polled < 0 && errno != EINTR) throw DecodeFailure(std::strerror(errno));
            if (own_resident_bytes(pid_) > limits_.memory_bytes) {
                end();
                throw DecodeFailure("The decoder needed more than " +
                                        std::to_string(limits_.memory_bytes >> 20) +
                                        " MB of memory and was stopped",
                                    true);
            }
            const bool background = thread_priority == DecodePriority::background;
            const auto waited =
                Clock::now() - started - (background ? paused_total() - paused_at_start : Clock::duration{});
            if (waited >= limits_.wall_time) {
                end();
                throw DecodeFailure("The decoder took longer than " +
                                        seconds_text(limits_.wall_time) + " and was stopped",
                                    true);
            }
        }
    }

    DecodedReply await_reply(int box_w, int box_h) {
        await_ready();
        alignas(decoder::ReplyHeader) char buffer[decoder::kMaxReply];
        int received = -1;
        const long got = decoder::receive_message(socket_, buffer, sizeof buffer, &received);
        LUMARO_TRACE_POINT(REPLY_RECEIVED);
        const UniqueFd memfd(received);
        if (got < 0 && errno == EBADMSG) throw DecodeFailure("The decoder gave a malformed reply");
        if (got <= 0) throw end_and_describe();  // closed, or reset by its death

        decoder::ReplyHeader reply;
        if (static_cast<std::size_t>(got) < sizeof reply) {
            throw DecodeFailure("The decoder gave a short reply");
        }
        std::memcpy(&reply, buffer, sizeof reply);
        const std::size_t message_size =
            std::min<std::size_t>(reply.message_size, static_cast<std::size_t>(got) - sizeof reply);
        switch (reply.status) {
            case decoder::Status::failed:
                answered_ = !memfd;
                throw DecodeFailure(std::string(buffer + sizeof reply, message_size));
            case decoder::Status::out_of_memory:
                throw DecodeFailure("The decoder ran out of memory: " +
                                        std::string(buffer + sizeof reply, message_size),
                                    true);
            case decoder::Status::fitted:
                break;
            default:
                throw DecodeFailure("The decoder gave an unknown reply");
        }
        check_fitted(reply, box_w, box_h);
        if (!memfd) throw DecodeFailure("The decoder handed back no pixels");
        DecodedReply result;
        result.picture = map_pixels(memfd.get(), reply.width, reply.height, reply.bands);
        result.orig_w = reply.orig_w;
        result.orig_h = reply.orig_h;
        result.format.assign(reply.format, strnlen(reply.format, sizeof reply.format));
        return result;
    }

    // The viewer knows the box it asked for: a picture that is larger, or whose size does not
    // follow from the original size it claims, is refused.
    static void check_fitted(const decoder::ReplyHeader& reply, int box_w, int box_h) {
        if (reply.orig_w <= 0 || reply.orig_h <= 0 || reply.width <= 0 || reply.height <= 0 ||
            reply.bands < 1 || reply.bands > 4 || reply.bands == 2) {
            throw DecodeFailure("The decoder handed back unusable pixels");
        }
        const decoder::FitSize expected = decoder::fit_inside(reply.orig_w, reply.orig_h, box_w, box_h);
        if (reply.width > std::max(box_w, 1) || reply.height > std::max(box_h, 1) ||
            std::abs(reply.width - expected.w) > 1 || std::abs(reply.height - expected.h) > 1) {
            throw DecodeFailure("The decoder handed back a picture of " +
                                std::to_string(reply.width) + " x " + std::to_string(reply.height) +
                                " pixels for a box of " + std::to_string(box_w) + " x " +
                                std::to_string(box_h) + "; it was refused");
        }
    }

    pid_t pid_ = -1;
    int socket_ = -1;
    bool answered_ = false;  // the last failure was a well-formed "cannot decode"
    unsigned generation_ = 0;
    DecoderLimits limits_ = kDefaultLimits;
};

DecoderProcess& thread_decoder() {
    // One decoder per thread that loads: the UI thread and each worker wait only on their own.
    thread_local DecoderProcess process;
    return process;
}

}  // namespace

DecoderLimits decoder_limits() {
    std::lock_guard guard(registry().mutex);
    return registry().limits;
}

void set_decoder_limits(DecoderLimits limits) {
    std::lock_guard guard(registry().mutex);
    registry().limits = limits;
    ++registry().generation;
    limit_memo().clear();  // what stopped a decoder under the old limits may pass the new
}

void set_decoder_command(std::vector<std::string> argv) {
    std::lock_guard guard(registry().mutex);
    registry().command = std::move(argv);
    ++registry().generation;
}

void set_thread_decode_priority(DecodePriority priority) { thread_priority = priority; }

void start_thread_decoder() noexcept {
    try {
        thread_decoder().ensure_started();
    } catch (...) {
        // The first picture will try again, and say why if it fails.
    }
}

namespace {

// Pauses the background decoders for as long as a window decode runs.
class WindowDecode {
public:
    WindowDecode() {
        std::lock_guard guard(registry().mutex);
        if (registry().window_decodes++ == 0) {
            registry().paused_since = Clock::now();
            registry().signal_background(SIGSTOP);
        }
    }
    ~WindowDecode() {
        std::lock_guard guard(registry().mutex);
        if (--registry().window_decodes == 0) {
            registry().paused_before += Clock::now() - registry().paused_since;
            registry().signal_background(SIGCONT);
        }
    }
    WindowDecode(const WindowDecode&) = delete;
    WindowDecode& operator=(const WindowDecode&) = delete;
};

}  // namespace

DecodedReply decode_isolated(int file_fd, int box_w, int box_h) {
    start_image_library();  // the pixels come back wrapped as a libvips picture
    if (thread_priority == DecodePriority::background) {
        return thread_decoder().decode(file_fd, box_w, box_h);
    }
    const WindowDecode first;
    return thread_decoder().decode(file_fd, box_w, box_h);
}

void stop_all_decoders() noexcept {
    std::lock_guard guard(registry().mutex);
    registry().stopping = true;
    for (const auto& [pid, priority] : registry().live) kill(pid, SIGKILL);
}

void allow_decoders_again() noexcept {
    std::lock_guard guard(registry().mutex);
    registry().stopping = false;
}

}  // namespace lumaro
