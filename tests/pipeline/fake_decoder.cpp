// A decoder that behaves the way a compromised one might: `fake_decoder MODE`. Its template
// introduces itself (unless the mode is about the introduction) and forks a decoder for each
// picture, as the real one does; each answers its one request per MODE. The viewer must refuse
// every such answer cleanly, end a decoder that goes over its limits whatever it is doing, and
// show nothing of what one picture's decoder did in the next picture.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "decoder/sandbox.h"
#include "wire/protocol.h"
#include "wire/template_server.h"

namespace {

using namespace lumaro::decoder;
using lumaro::Outcome;

constexpr std::uint32_t kAllLayers =
    kNoNewPrivileges | kNoCapabilities | kSeccomp | kLandlock | kNoCoreDumps | kAddressSpace;

void hello(std::uint32_t layers = kAllLayers) {
    Hello message{};
    message.version = kProtocolVersion;
    message.layers = layers;
    std::strcpy(message.extensions, ".png .jpg .jpeg");
    send_message(kSocketFd, &message, sizeof message);
}

ReplyHeader picture(std::uint32_t id, int orig_w, int orig_h, int w, int h) {
    ReplyHeader header{};
    header.id = id;
    header.status = Outcome::fitted;
    header.orig_w = orig_w;
    header.orig_h = orig_h;
    header.width = w;
    header.height = h;
    header.layout = PixelLayout::opaque;
    std::strcpy(header.format, "PNG");
    return header;
}

void reply(const ReplyHeader& header, std::string_view message = {}) {
    std::vector<char> buffer(sizeof header + message.size());
    ReplyHeader sent = header;
    sent.message_size = static_cast<std::uint32_t>(message.size());
    std::memcpy(buffer.data(), &sent, sizeof sent);
    if (!message.empty()) std::memcpy(buffer.data() + sizeof sent, message.data(), message.size());
    send_message(kSocketFd, buffer.data(), buffer.size());
}

ReplyHeader failure(std::uint32_t id, Outcome status = Outcome::failed) {
    ReplyHeader header{};
    header.id = id;
    header.status = status;
    return header;
}

// Memory of its own, touched so that it is resident.
// Kept where the compiler must assume it is read, so that an optimised build does not leave
// out the allocation and the writes that make the memory resident.
char* volatile held_block = nullptr;

void hold_memory(std::size_t bytes) {
    auto* block = static_cast<char*>(std::malloc(bytes));
    if (block != nullptr) std::memset(block, 1, bytes);
    held_block = block;
}

// Processor time of its own, on `threads` threads, for `seconds` (forever when 0).
void spin(int threads, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> spinning;
    for (int i = 0; i < threads; ++i) {
        spinning.emplace_back([seconds, until] {
            for (std::atomic<unsigned long> n = 0;
                 seconds == 0 || std::chrono::steady_clock::now() < until;
                 n.fetch_add(1, std::memory_order_relaxed)) {
            }
        });
    }
    for (auto& thread : spinning) thread.join();
}

// A proper answer: the box filled with grey.
void answer_properly(const Request& request, int answer, int orig_w, int orig_h) {
    const FitSize fit = fit_inside(orig_w, orig_h, request.box_w, request.box_h);
    const std::size_t size = static_cast<std::size_t>(fit.w) * static_cast<std::size_t>(fit.h) * 4;
    void* shared = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, answer, 0);
    if (shared != MAP_FAILED) {
        std::memset(shared, 0x80, size);
        munmap(shared, size);
    }
    close(answer);
    reply(picture(request.id, orig_w, orig_h, fit.w, fit.h));
}

void claim(const Request& request, int orig_w, int orig_h) {
    ReplyHeader header = failure(request.id, Outcome::header);
    header.orig_w = orig_w;
    header.orig_h = orig_h;
    reply(header);
}

int memory_file(std::size_t size) {
    const int fd = memfd_create("fake", MFD_CLOEXEC);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) _exit(2);
    return fd;
}

// A forged picture, the way a decoder taken over by its file would try to pass one off as a
// later picture's.
ReplyHeader forged(std::uint32_t id) {
    ReplyHeader header = picture(id, 870, 581, 87, 58);
    std::strcpy(header.format, "JPEG");
    return header;
}

// The one request of a decoder forked for a picture.
int serve_one(std::string_view mode) {
    {
        Request request{};
        int fds[2] = {-1, -1};
        std::size_t received = 0;
        if (receive_message(kSocketFd, &request, sizeof request, fds, &received) <= 0) return 0;
        const int file = fds[0], answer = fds[1];
        const lumaro::UniqueFd file_closed(file);
        const int w = request.box_w, h = request.box_h;
        const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
        if (mode == "linger") {
            close(kSocketFd);  // gone as far as the viewer can tell, yet still running
            for (;;) pause();
        } else if (mode == "silent") {
            for (;;) pause();
        } else if (mode == "fitted" || mode == "extra-reply" || mode == "keep-mapping" ||
                   mode == "keep-descriptor") {
            // A proper answer; "extra-reply" then answers once more unasked; the others keep the
            // answer's memory: mapped for writing, or its descriptor.
            void* shared = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, answer, 0);
            if (shared != MAP_FAILED) std::memset(shared, 0x80, size);
            if (mode != "keep-mapping" && shared != MAP_FAILED) munmap(shared, size);
            if (mode != "keep-descriptor") close(answer);
            reply(picture(request.id, w, h, w, h));
            if (mode == "extra-reply") reply(picture(request.id, w, h, w, h));
            if (mode == "fitted") return 0;
            for (;;) pause();  // holding on to what it kept
        } else if (mode == "keep-private-mapping") {
            // A proper answer, its pixels written through a mapping that is then dropped, and
            // its descriptor closed; but a private, read-only mapping of it stays, never
            // touched: it counts in no memory of this process, yet keeps every page alive.
            void* shared = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, answer, 0);
            if (shared == MAP_FAILED) _exit(2);
            std::memset(shared, 0x80, size);
            munmap(shared, size);
            if (mmap(nullptr, size, PROT_READ, MAP_PRIVATE, answer, 0) == MAP_FAILED) _exit(2);
            close(answer);
            reply(picture(request.id, w, h, w, h));
            for (;;) pause();
        } else if (mode == "descriptor") {
            const int fd = memory_file(size);
            const ReplyHeader header = picture(request.id, w, h, w, h);
            send_message(kSocketFd, &header, sizeof header, std::span<const int>(&fd, 1));
        } else if (mode == "oversized") {
            reply(picture(request.id, 16000, 16000, 16000, 16000));
        } else if (mode == "contradicting") {
            // Claims a picture twice the box's width, handed back at the box's full size.
            reply(picture(request.id, 2 * w, 4 * h, w, h));
        } else if (mode == "short-answer") {
            if (ftruncate(answer, 16) != 0) _exit(2);
            reply(picture(request.id, w, h, w, h));
        } else if (mode == "unknown-status") {
            ReplyHeader header = picture(request.id, w, h, w, h);
            header.status = static_cast<Outcome>(7);
            reply(header);
        } else if (mode == "wrong-id") {
            reply(picture(request.id + 1, w, h, w, h));
        } else if (mode == "newline-format") {
            ReplyHeader header = picture(request.id, w, h, w, h);
            std::strcpy(header.format, "PN\nG");
            reply(header);
        } else if (mode == "long-message") {
            std::string words(kMaxMessage, 'x');
            words.replace(0, 12, "first\nsecond");
            reply(failure(request.id), words);
        } else if (mode == "huge-claim") {
            ReplyHeader header = failure(request.id, Outcome::header);
            header.orig_w = 2147483647;
            header.orig_h = 1;
            reply(header);
            for (;;) pause();
        } else if (mode == "allocate-after-answer") {
            // A well-formed "cannot decode", then memory taken while nobody waits for it.
            reply(failure(request.id), "cannot decode");
            hold_memory(std::size_t{700} << 20);
        } else if (mode == "threads") {
            for (int i = 0; i < 2000; ++i) std::thread([] { pause(); }).detach();
            for (;;) pause();
        } else if (mode == "exhausted") {
            reply(failure(request.id, Outcome::exhausted), "glib: Error creating thread");
        } else if (mode == "allocate-while-working") {
            // A reader whose header told nothing of what it would take.
            hold_memory(std::size_t{900} << 20);
            for (;;) pause();
        } else if (mode == "spin-after-answer") {
            // Taken over: it answers, then spends the machine while nobody asks it anything.
            answer_properly(request, answer, w, h);
            spin(8, 0);
        } else if (mode == "grow-after-answer") {
            answer_properly(request, answer, w, h);
            hold_memory(std::size_t{300} << 20);
            return 0;
        } else if (mode == "taken-over") {
            // A file that starts with "HOSTILE" takes its decoder over. Confined as a real
            // decoder of one picture is, it tries what it can to reach the pictures after its
            // own: its template stopped or killed, a process of its own, and forged answers to
            // the requests that come next; then it holds memory and spins. Any other file is
            // answered properly.
            char head[7] = {};
            if (pread(file, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
                std::memcmp(head, "HOSTILE", sizeof head) != 0) {
                answer_properly(request, answer, w, h);
                return 0;
            }
            std::vector<std::string> problems;
            prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
            if (!lumaro::confine_to_one_picture(problems)) _exit(3);
            const bool reached =
                kill(getppid(), SIGSTOP) == 0 || kill(getppid(), SIGKILL) == 0 || fork() == 0;
            if (reached) _exit(4);  // the test is told: this picture ends without an answer
            for (std::uint32_t id = request.id + 1; id < request.id + 64; ++id) reply(forged(id));
            reply(failure(request.id + 1), "taken over");
            hold_memory(std::size_t{300} << 20);
            spin(2, 0);
        } else if (mode == "claim-then-other") {
            // Claims a picture large enough to earn the longest allowance, then hands back a
            // small one.
            claim(request, 64250, 64250);
            answer_properly(request, answer, 1600, 1200);
            return 0;
        } else if (mode == "claim-then-work") {
            // 40 megapixels claimed earn 6 seconds of processor time; it takes 4.
            claim(request, 8000, 5000);
            spin(1, 4);
            answer_properly(request, answer, 8000, 5000);
            return 0;
        } else if (mode == "work-without-claim") {
            spin(1, 4);
            answer_properly(request, answer, 8000, 5000);
            return 0;
        } else if (mode == "ignore-xcpu") {
            signal(SIGXCPU, SIG_IGN);
            for (std::atomic<unsigned long> spin = 0;;
                 spin.fetch_add(1, std::memory_order_relaxed)) {
            }
        } else {
            return 1;
        }
        close(answer);
        return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    lumaro::decoder::prepare_template();
    if (mode == "no-hello") {
        for (;;) pause();
    } else if (mode == "bad-hello") {
        const char garbage[7] = "hello!";
        send_message(kSocketFd, garbage, sizeof garbage);
    } else if (mode == "no-landlock") {
        hello(kAllLayers & ~kLandlock);
    } else if (mode == "no-seccomp") {
        hello(kAllLayers & ~kSeccomp);
    } else {
        hello();
    }
    // A template that has started a thread of its own may not fork.
    if (mode == "threaded-template")
        std::thread([] {
            for (;;) pause();
        }).detach();
    lumaro::decoder::serve_template([] {}, [mode] { return serve_one(mode); });
    return 0;
}
