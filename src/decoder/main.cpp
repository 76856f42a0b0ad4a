// lumaro-decoder: decodes and fits pictures for one thread of the viewer, each in a process of
// its own, so that a decoder bug, a hostile file or a decompression bomb ends there and reaches
// neither the viewer nor another picture. Started once, it loads its libraries and confines
// itself, then serves as a template: for every picture the viewer asks it for a fork, which
// reads only the file it is handed, writes only its answer, runs under the limits the viewer
// gives it, and is ended after its one answer.

#include <glib.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <vips/vips8>

#include "base/memory_map.h"
#include "base/unique_fd.h"
#include "decoder/answer_pixels.h"
#include "decoder/decoding_library.h"
#include "decoder/format_table.h"
#include "decoder/header_report.h"
#include "decoder/library_message.h"
#include "decoder/picture_decoder.h"
#include "decoder/sandbox.h"
#include "decoder/sandbox_check.h"
#include "decoder/start_up_pages.h"
#include "wire/protocol.h"
#include "wire/template_server.h"

// A crash in a decoder is a library's, and the viewer reports it by its signal. A sanitizer
// that caught it would need what the sandbox forbids (its own /proc entry, the symbolizer) to
// write its report. (The leak check at exit is turned off by the sandbox itself.)
#define LUMARO_DECODER_SANITIZER_OPTIONS \
    "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return LUMARO_DECODER_SANITIZER_OPTIONS; }
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return LUMARO_DECODER_SANITIZER_OPTIONS; }
#endif

namespace {

using namespace lumaro;
using decoder::ReplyHeader;

// The request being served: every message about it carries its id.
std::uint32_t serving = 0;
bool header_sent = false;

ReplyHeader header_for(Outcome status) {
    ReplyHeader header{};
    header.id = serving;
    header.status = status;
    const std::vector<int> refused = take_refused_calls();
    header.refused_count = static_cast<std::uint32_t>(refused.size());
    std::copy_n(refused.begin(), std::min(refused.size(), std::size(header.refused)),
                header.refused);
    return header;
}

void reply_failure(Outcome status, std::string_view message) {
    alignas(ReplyHeader) char buffer[decoder::kMaxReply] = {};
    ReplyHeader header = header_for(status);
    header.message_size =
        static_cast<std::uint32_t>(std::min(message.size(), decoder::kMaxMessage));
    std::memcpy(buffer, &header, sizeof header);
    std::memcpy(buffer + sizeof header, message.data(), header.message_size);
    decoder::send_message(decoder::kSocketFd, buffer, sizeof header + header.message_size);
}

// The viewer gives a picture processor time by the size its header claims; told once.
void reply_header(int width, int height, std::uint64_t needed_bytes) {
    if (header_sent) return;
    header_sent = true;
    ReplyHeader header{};
    header.id = serving;
    header.status = Outcome::header;
    header.orig_w = width;
    header.orig_h = height;
    header.needed_bytes = needed_bytes;
    decoder::send_message(decoder::kSocketFd, &header, sizeof header);
}

// GLib ends the process when an allocation or a thread fails; say why first.
void on_fatal_log(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
    if ((level & G_LOG_LEVEL_ERROR) == 0 || message == nullptr) return;
    if (const Outcome outcome = decoder::outcome_of_fatal_glib_words(message);
        outcome != Outcome::failed) {
        reply_failure(outcome, message);
        _exit(3);
    }
}

// The fitted pixels go into the memory the viewer handed over with the request, sized for
// the box: this process makes no memory file of its own, and keeps nothing of that one (the
// viewer refuses an answer whose memory is still held here).
void reply_picture(const FittedPicture& fitted, UniqueFd answer) {
    const vips::VImage& picture = fitted.picture;
    const std::size_t size =
        static_cast<std::size_t>(picture.width()) * static_cast<std::size_t>(picture.height()) * 4;
    struct stat info {};
    if (fstat(answer.get(), &info) != 0 || static_cast<std::size_t>(info.st_size) < size) {
        throw std::runtime_error("the answer memory is too small");
    }
    decoder::PixelLayout layout;
    {
        const MemoryMap shared(answer.get(), size, PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_POPULATE);
        if (!shared)
            throw std::runtime_error(std::string("answer memory: ") + std::strerror(errno));
        layout = decoder::write_answer_pixels(picture,
                                              {static_cast<std::uint8_t*>(shared.data()), size});
    }
    answer.reset();

    ReplyHeader header = header_for(Outcome::fitted);
    header.orig_w = fitted.orig_w;
    header.orig_h = fitted.orig_h;
    header.width = picture.width();
    header.height = picture.height();
    header.layout = layout;
    std::strncpy(header.format, fitted.format.c_str(), sizeof header.format - 1);
    decoder::send_message(decoder::kSocketFd, &header, sizeof header);
}

void serve(int file_fd, UniqueFd answer, const decoder::Request& request) {
    struct stat info {};
    if (fstat(file_fd, &info) != 0) throw std::runtime_error(std::strerror(errno));
    const auto size = static_cast<std::size_t>(info.st_size);
    std::uint8_t head[16] = {};
    const bool streams = pread(file_fd, head, sizeof head, 0) > 0 && streams_from_descriptor(head);
    // Mapped, not read: the readers that take memory read from the page cache with no copy.
    // Populated in one go for them (faulting a fresh process's mapping in page by page cost a
    // large TIFF 80% more); not for the formats that stream through the descriptor, whose
    // pages then stay out of this process unless a fallback reader needs them.
    const MemoryMap mapped(file_fd, size, PROT_READ, MAP_PRIVATE | (streams ? 0 : MAP_POPULATE));
    if (size > 0 && !mapped) throw std::runtime_error(std::strerror(errno));

    const FittedPicture fitted =
        fit_picture({static_cast<const std::uint8_t*>(mapped.data()), size}, file_fd, request.box_w,
                    request.box_h);
    reply_picture(fitted, std::move(answer));
}

// What the sandbox applied, as the viewer reads it.
std::uint32_t confined_layers(const Confinement& confinement) {
    const std::pair<bool, std::uint32_t> layers[] = {
        {confinement.no_new_privileges, decoder::kNoNewPrivileges},
        {confinement.no_capabilities, decoder::kNoCapabilities},
        {confinement.seccomp, decoder::kSeccomp},
        {confinement.landlock, decoder::kLandlock},
        // Refusing every opening confines files only where there is no Landlock at all.
        {confinement.files_confined() && !confinement.landlock, decoder::kNoOpening},
        {confinement.no_core_dumps, decoder::kNoCoreDumps},
        {confinement.address_space_limited, decoder::kAddressSpace},
    };
    std::uint32_t applied = 0;
    for (const auto& [holds, layer] : layers) applied |= holds ? layer : 0;
    return applied;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// What a decoder forked for one picture does before its picture comes, while the last one is
// decoded: it confines itself to one picture and sets its threads.
bool confined_to_one = false;
std::vector<std::string> confinement_problems;

void prepare_for_one_picture(int threads, RefusedCalls refused) {
    confined_to_one = confine_to_one_picture(confinement_problems, refused);
    decoder::set_decoding_threads(threads);
}

// Its one picture, served once it comes: refused with the reason if it could not confine
// itself to it.
int serve_one_picture() {
    const bool confined = confined_to_one;
    const std::vector<std::string>& problems = confinement_problems;
    // Zeroed, so that a short message leaves no stray bytes in the id its refusal answers.
    alignas(decoder::Request) char buffer[sizeof(decoder::Request)] = {};
    int fds[2] = {-1, -1};
    std::size_t received = 0;
    const long got =
        decoder::receive_message(decoder::kSocketFd, buffer, sizeof buffer, fds, &received);
    const UniqueFd file(fds[0]);
    UniqueFd answer(fds[1]);
    if (got <= 0) return 0;  // the viewer is gone
    decoder::Request request;
    std::memcpy(&request, buffer, sizeof request);
    serving = request.id;
    decoder::set_picture_memory_limit(request.memory_limit);
    try {
        if (!confined) {
            std::string why = "The decoder could not confine itself to one picture";
            if (!problems.empty()) why += " (" + problems.front() + ")";
            reply_failure(Outcome::failed, why);
            return 0;
        }
        if (static_cast<std::size_t>(got) != sizeof request || received != 2) {
            throw std::runtime_error("bad request");
        }
        serve(file.get(), std::move(answer), request);
    } catch (const vips::VError& e) {
        std::string message = trimmed(e.what());
        // Some readers give up without a word; the user still gets one.
        if (message.empty()) message = decoder::kNoLibraryWords;
        reply_failure(decoder::outcome_of_library_words(message), message);
    } catch (const std::bad_alloc&) {
        reply_failure(Outcome::out_of_memory, "out of memory");
    } catch (const std::system_error& e) {
        // std::thread reports a thread it could not start this way.
        reply_failure(e.code() == std::errc::resource_unavailable_try_again ? Outcome::exhausted
                                                                            : Outcome::failed,
                      trimmed(e.what()));
    } catch (const std::exception& e) {
        const std::string message = trimmed(e.what());
        reply_failure(decoder::outcome_of_library_words(message), message);
    }
    return 0;
}

// --check-sandbox: the checks run in a decoder forked as for a picture, which is what a file
// meets; the template reports how it ended.
int check_in_a_fork(const char* check_file, Confinement confinement, RefusedCalls refused) {
    const pid_t child = fork();
    if (child < 0) {
        std::perror("lumaro-decoder: fork");
        return 1;
    }
    if (child == 0) {
        // Checked even when it could not narrow its confinement: the check says what is
        // then allowed, and fails.
        const bool narrowed = confine_to_one_picture(confinement.problems, refused);
        const int status = check_sandbox(check_file, confinement);
        std::fflush(stdout);
        _exit(narrowed ? status : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t address_space = std::size_t{64} << 30;
    pid_t parent = 0;
    bool check = false;
    RefusedCalls refused = RefusedCalls::quiet;
    int threads = 1;
    const char* check_file = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--address-space" && i + 1 < argc) {
            address_space = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--parent" && i + 1 < argc) {
            parent = static_cast<pid_t>(std::strtol(argv[++i], nullptr, 10));
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = std::clamp(std::atoi(argv[++i]), 1, 8);
        } else if (arg == "--report-refusals") {
            refused = RefusedCalls::loud;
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
    decoder::prepare_template();

    // Start the libraries (they load their modules and plugins) and find out which formats
    // can be read, before the sandbox closes the file system. None of them may leave a thread
    // running: the template forks.
    decoder::start_decoding_library();
    const std::string extensions = decoder::readable_extensions();
    g_log_set_handler("GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL),
                      on_fatal_log, nullptr);
    decoder::StartUpPages start_up_pages = decoder::StartUpPages::open();
    const Confinement confinement = confine_decoder(address_space, refused);
    for (const auto& missing : confinement.problems) {
        std::fprintf(stderr, "lumaro-decoder: %s\n", missing.c_str());
    }
    if (check) return check_in_a_fork(check_file, confinement, refused);
    const std::uint32_t layers = confined_layers(confinement);

    // What it achieved and what it reads, first; the viewer refuses a decoder whose sandbox is
    // incomplete.
    decoder::Hello hello{};
    hello.version = decoder::kProtocolVersion;
    hello.layers = layers;
    hello.landlock_abi = confinement.landlock_abi;
    std::strncpy(hello.extensions, extensions.c_str(), sizeof hello.extensions - 1);
    if (!decoder::send_message(decoder::kSocketFd, &hello, sizeof hello)) return 0;
    start_up_pages.release();
    malloc_trim(0);  // the text of smaps it read: no fork needs a copy of it
    decoder::set_header_reporter(reply_header);
    decoder::serve_template([threads, refused] { prepare_for_one_picture(threads, refused); },
                            serve_one_picture);
    return 0;
}
