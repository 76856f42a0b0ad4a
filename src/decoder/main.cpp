// lumaro-decoder: decodes and fits pictures for one thread of the viewer, in a process of
// its own, so that a decoder bug, a hostile file or a decompression bomb ends here and not in
// the viewer. It reads only the file it is handed, writes only its answers, and runs under
// the limits the viewer gives it.

#include <fcntl.h>
#include <glib.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vips/vips8>

#include "decoder/protocol.h"
#include "decoder/sandbox.h"
#include "decoder/sandbox_check.h"
#include "decoder/decoding_library.h"
#include "decoder/picture_decoder.h"
#include "base/unique_fd.h"

// A crash in a decoder is a library's, and the viewer reports it by its signal. A sanitizer
// that caught it would need what the sandbox forbids (its own /proc entry, the symbolizer) to
// write its report; LeakSanitizer, moreover, stops the world with ptrace when the process ends.
#define LUMARO_DECODER_SANITIZER_OPTIONS \
    "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
    return LUMARO_DECODER_SANITIZER_OPTIONS ":detect_leaks=0";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return LUMARO_DECODER_SANITIZER_OPTIONS; }
#endif

namespace {

using namespace lumaro;
using decoder::ReplyHeader;
using decoder::Status;

void reply_failure(Status status, std::string_view message) {
    alignas(ReplyHeader) char buffer[decoder::kMaxReply] = {};
    ReplyHeader header{};
    header.status = status;
    header.message_size =
        static_cast<std::uint32_t>(std::min(message.size(), decoder::kMaxMessage));
    std::memcpy(buffer, &header, sizeof header);
    std::memcpy(buffer + sizeof header, message.data(), header.message_size);
    decoder::send_message(decoder::kSocketFd, buffer, sizeof header + header.message_size);
}

// GLib ends the process when an allocation fails; say why first.
void on_fatal_log(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
    if ((level & G_LOG_LEVEL_ERROR) != 0 && message != nullptr &&
        std::strstr(message, "allocate") != nullptr) {
        reply_failure(Status::out_of_memory, message);
        _exit(3);
    }
}

void reply_picture(const FittedPicture& fitted) {
    const vips::VImage& picture = fitted.picture;
    const std::size_t size = static_cast<std::size_t>(picture.width()) *
                             static_cast<std::size_t>(picture.height()) *
                             static_cast<std::size_t>(picture.bands());
    const UniqueFd memfd(memfd_create("lumaro-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memfd || ftruncate(memfd.get(), static_cast<off_t>(size)) != 0) {
        throw std::runtime_error(std::string("shared memory: ") + std::strerror(errno));
    }
    {  // Unmapped before sealing: no writable mapping may remain.
        void* shared =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memfd.get(), 0);
        if (shared == MAP_FAILED)
            throw std::runtime_error(std::string("shared memory: ") + std::strerror(errno));
        struct Unmap {
            void* address;
            std::size_t size;
            ~Unmap() { munmap(address, size); }
        } unmap{shared, size};
        // The fitted picture is already computed (damage shows only while decoding); this
        // copies its box-sized pixels into the shared memory.
        vips::VImage target = vips::VImage::new_from_memory(
            shared, size, picture.width(), picture.height(), picture.bands(), VIPS_FORMAT_UCHAR);
        picture.write(target);
    }
    fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);

    ReplyHeader header{};
    header.status = Status::fitted;
    header.orig_w = fitted.orig_w;
    header.orig_h = fitted.orig_h;
    header.width = picture.width();
    header.height = picture.height();
    header.bands = picture.bands();
    std::strncpy(header.format, fitted.format.c_str(), sizeof header.format - 1);
    decoder::send_message(decoder::kSocketFd, &header, sizeof header, memfd.get());
}

void serve(int file_fd, const decoder::Request& request) {
    struct stat info {};
    if (fstat(file_fd, &info) != 0) throw std::runtime_error(std::strerror(errno));
    const auto size = static_cast<std::size_t>(info.st_size);
    std::uint8_t head[16] = {};
    const bool streams = pread(file_fd, head, sizeof head, 0) > 0 && streams_from_descriptor(head);
    // Mapped, not read: the readers that take memory read from the page cache with no copy.
    // Populated in one go for them (faulting a fresh process's mapping in page by page cost a
    // large TIFF 80% more); not for the formats that stream through the descriptor, whose
    // pages then stay out of this process unless a fallback reader needs them.
    void* mapped = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (streams ? 0 : MAP_POPULATE),
                                   file_fd, 0)
                            : nullptr;
    if (mapped == MAP_FAILED) throw std::runtime_error(std::strerror(errno));
    struct Unmap {
        void* address;
        std::size_t size;
        ~Unmap() {
            if (address != nullptr) munmap(address, size);
        }
    } unmap{mapped, size};

    const FittedPicture fitted = fit_picture({static_cast<const std::uint8_t*>(mapped), size}, file_fd,
                                             request.box_w, request.box_h);
    reply_picture(fitted);
}

// Between pictures a decoder holds only its libraries: the allocator hands what the last
// picture used back to the system instead of keeping it for the next.
void give_memory_back() { malloc_trim(0); }

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t address_space = std::size_t{64} << 30;
    pid_t parent = 0;
    bool check = false;
    const char* check_file = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--address-space" && i + 1 < argc) {
            address_space = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--parent" && i + 1 < argc) {
            parent = static_cast<pid_t>(std::strtol(argv[++i], nullptr, 10));
        } else if (arg == "--check-sandbox") {
            check = true;
            if (i + 1 < argc) check_file = argv[++i];
        }
    }
    if (parent > 0) {
        // Never outlive the viewer, even one killed outright; it may have died already,
        // before the request to be told was made.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) return 0;
    }
    // Nothing of the viewer's but the socket and the standard streams.
    close_range(decoder::kSocketFd + 1, ~0U, 0);

    // Start the library (it loads its modules) before the sandbox closes the file system.
    decoder::start_decoding_library();
    g_log_set_handler("GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL),
                      on_fatal_log, nullptr);
    for (const auto& missing : confine_decoder(address_space)) {
        std::fprintf(stderr, "lumaro-decoder: %s\n", missing.c_str());
    }
    if (check) return check_sandbox(check_file);

    alignas(decoder::Request) char buffer[sizeof(decoder::Request)];
    for (;;) {
        int received = -1;
        const long got =
            decoder::receive_message(decoder::kSocketFd, buffer, sizeof buffer, &received);
        const UniqueFd file(received);
        if (got <= 0) return 0;  // the viewer is gone
        decoder::Request request;
        std::memcpy(&request, buffer, sizeof request);
        try {
            if (static_cast<std::size_t>(got) != sizeof request || !file) {
                throw std::runtime_error("bad request");
            }
            serve(file.get(), request);
        } catch (const vips::VError& e) {
            // The library's error buffer is shared: take the text, then clear it.
            std::string message = trimmed(e.what());
            vips_error_clear();
            // Some readers give up without a word; the user still gets one.
            if (message.empty()) message = "The picture's data could not be decoded";
            reply_failure(message.find("out of memory") != std::string::npos ? Status::out_of_memory
                                                                             : Status::failed,
                          message);
        } catch (const std::bad_alloc&) {
            reply_failure(Status::out_of_memory, "out of memory");
        } catch (const std::exception& e) {
            reply_failure(Status::failed, trimmed(e.what()));
        }
        give_memory_back();
    }
}
