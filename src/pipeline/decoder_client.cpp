#include "pipeline/decoder_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "decoder/protocol.h"
#include "pipeline/image_library.h"
#include "base/unique_fd.h"

extern char** environ;

namespace lumaro {

namespace {

// Time: under the 10 s a window may be held, above the 8.5 s the largest valid picture met
// so far (an 839-megapixel PNG) needs. Memory: 2.7 times the largest peak seen (574 MB).
constexpr DecoderLimits kDefaultLimits{std::chrono::milliseconds(9500), std::size_t{1536} << 20};

std::mutex limits_mutex;
DecoderLimits current_limits = kDefaultLimits;
std::atomic<unsigned> limits_generation{0};

std::filesystem::path decoder_executable() {
    static const std::filesystem::path found = [] {
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
        for (const auto& candidate : {self / "lumaro-decoder",
                                      self / "../libexec/lumaro-viewer/lumaro-decoder"}) {
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return std::filesystem::path(LUMARO_DECODER_BUILD_PATH);
    }();
    return found;
}

std::string describe_exit(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = sigdescr_np(sig);
        return "The decoder stopped unexpectedly (signal " + std::to_string(sig) + ": " +
               (name != nullptr ? name : "unknown") + ")";
    }
    return "The decoder stopped unexpectedly (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

std::string describe(std::chrono::milliseconds time) {
    const auto tenths = time.count() / 100;
    std::string seconds = std::to_string(tenths / 10);
    if (tenths % 10 != 0) {
        seconds.push_back('.');
        seconds.push_back(static_cast<char>('0' + tenths % 10));
    }
    return seconds + (tenths == 10 ? " second" : " seconds");
}

// Pixels in a memfd from the decoder, mapped read-only for as long as the picture lives.
vips::VImage map_pixels(int memfd, const decoder::ReplyHeader& reply) {
    const std::size_t size = static_cast<std::size_t>(reply.width) *
                             static_cast<std::size_t>(reply.height) *
                             static_cast<std::size_t>(reply.bands);
    struct stat info {};
    // Sealed against shrinking and writing: the decoder can neither cut the mapping short
    // (a SIGBUS here) nor change the pixels after handing them over.
    const int seals = fcntl(memfd, F_GET_SEALS);
    if (fstat(memfd, &info) != 0 || seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_WRITE)) !=
                                                     (F_SEAL_SHRINK | F_SEAL_WRITE) ||
        static_cast<std::size_t>(info.st_size) < size || size == 0) {
        throw DecodeFailure("The decoder handed back unusable pixels");
    }
    void* pixels = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, memfd, 0);
    if (pixels == MAP_FAILED) throw DecodeFailure(std::strerror(errno));

    vips::VImage image = vips::VImage::new_from_memory(pixels, size, reply.width, reply.height,
                                                       reply.bands, VIPS_FORMAT_UCHAR);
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
    ~DecoderProcess() { stop(); }

    FittedPicture decode(int file_fd, int box_w, int box_h) {
        // A decoder that died between requests is only found out when the request fails to
        // go through: try once more with a fresh one.
        for (int attempt = 0;; ++attempt) {
            if (pid_ < 0 || generation_ != limits_generation.load()) start();
            const decoder::Request request{box_w, box_h};
            if (decoder::send_message(socket_, &request, sizeof request, file_fd)) break;
            if (attempt > 0) throw DecodeFailure(collect_death());
            collect_death();
        }
        return await_reply();
    }

private:
    void start() {
        stop();
        DecoderLimits limits;
        {
            std::lock_guard guard(limits_mutex);
            limits = current_limits;
            generation_ = limits_generation.load();
        }
        time_limit_ = limits.time;
        memory_limit_ = limits.memory_bytes;

        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            throw DecodeFailure(std::string("cannot start the decoder: ") + std::strerror(errno));
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], decoder::kSocketFd);
        const std::string program = decoder_executable();
        const std::string memory = std::to_string(limits.memory_bytes);
        char* argv[] = {const_cast<char*>("lumaro-decoder"), const_cast<char*>("--memory-limit"),
                        const_cast<char*>(memory.c_str()), nullptr};
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        if (spawned != 0) {
            close(ends[0]);
            pid_ = -1;
            throw DecodeFailure("cannot start the decoder " + program + ": " + std::strerror(spawned));
        }
        socket_ = ends[0];
    }

    void stop() {
        if (socket_ >= 0) close(socket_);
        socket_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // Waits for the decoder to end and says how it ended.
    std::string collect_death() {
        int status = 0;
        const pid_t pid = pid_;
        close(socket_);
        socket_ = -1;
        pid_ = -1;
        if (waitpid(pid, &status, 0) != pid) return "The decoder stopped unexpectedly";
        return describe_exit(status);
    }

    FittedPicture await_reply() {
        pollfd ready{socket_, POLLIN, 0};
        int polled;
        do {
            polled = poll(&ready, 1, static_cast<int>(time_limit_.count()));
        } while (polled < 0 && errno == EINTR);
        if (polled == 0) {
            stop();
            throw DecodeFailure("The decoder took longer than " + describe(time_limit_) +
                                " and was stopped");
        }

        alignas(decoder::ReplyHeader) char buffer[decoder::kMaxReply];
        int received = -1;
        const long got = decoder::receive_message(socket_, buffer, sizeof buffer, &received);
        const UniqueFd memfd(received);
        if (got <= 0) throw DecodeFailure(collect_death());

        decoder::ReplyHeader reply;
        if (static_cast<std::size_t>(got) < sizeof reply) throw DecodeFailure("The decoder gave a short reply");
        std::memcpy(&reply, buffer, sizeof reply);
        const std::size_t message_size =
            std::min<std::size_t>(reply.message_size, static_cast<std::size_t>(got) - sizeof reply);
        switch (reply.status) {
            case decoder::Status::failed:
                throw DecodeFailure(std::string(buffer + sizeof reply, message_size));
            case decoder::Status::out_of_memory:
                throw DecodeFailure("The decoder needed more than " +
                                    std::to_string(memory_limit_ >> 20) +
                                    " MB of memory and was stopped");
            case decoder::Status::fitted:
                break;
            default:
                throw DecodeFailure("The decoder gave an unknown reply");
        }
        if (!memfd || reply.width <= 0 || reply.height <= 0 || reply.bands < 1 || reply.bands > 4) {
            throw DecodeFailure("The decoder handed back unusable pixels");
        }
        FittedPicture result;
        result.picture = map_pixels(memfd.get(), reply);
        result.orig_w = reply.orig_w;
        result.orig_h = reply.orig_h;
        result.format.assign(reply.format, strnlen(reply.format, sizeof reply.format));
        return result;
    }

    pid_t pid_ = -1;
    int socket_ = -1;
    unsigned generation_ = 0;
    std::chrono::milliseconds time_limit_{};
    std::size_t memory_limit_ = 0;
};

}  // namespace

DecoderLimits decoder_limits() {
    std::lock_guard guard(limits_mutex);
    return current_limits;
}

void set_decoder_limits(DecoderLimits limits) {
    std::lock_guard guard(limits_mutex);
    current_limits = limits;
    ++limits_generation;
}

FittedPicture decode_isolated(int file_fd, int box_w, int box_h) {
    start_image_library();  // the pixels come back wrapped as a libvips picture
    // One decoder per thread that loads: the UI thread and each worker wait only on their own.
    thread_local DecoderProcess process;
    return process.decode(file_fd, box_w, box_h);
}

}  // namespace lumaro
