#include "pipeline/decoder_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/memory_map.h"
#include "base/proc_files.h"
#include "base/trace.h"
#include "base/unique_fd.h"
#include "pipeline/answer_memory.h"
#include "pipeline/decoder_family.h"
#include "pipeline/decoder_pause.h"
#include "pipeline/decoder_process.h"
#include "pipeline/decoder_service.h"
#include "pipeline/idle_clock.h"
#include "pipeline/reply_check.h"
#include "wire/protocol.h"

extern char** environ;

namespace lumaro {

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to one look for the socket to have something to read, the thread's own way if it
// has one. 1: readable; 0: not yet; -1: error (errno set).
int wait_readable(const LoadingThread& thread, int socket) {
    pollfd ready{socket, POLLIN, 0};
    int polled = 0;
    if (thread.wait_readable) {
        thread.wait_readable(socket, limits::kWaitCheckInterval);
        polled = poll(&ready, 1, 0);
    } else {
        polled = poll(&ready, 1, static_cast<int>(limits::kWaitCheckInterval.count()));
    }
    if (polled > 0) return 1;
    if (polled < 0 && errno != EINTR) return -1;
    return 0;
}

std::mutex observer_mutex;
std::function<void(const std::vector<int>&)> refusal_observer;

void report_refusals(const std::vector<int>& refused) {
    std::function<void(const std::vector<int>&)> observer;
    {
        std::lock_guard guard(observer_mutex);
        observer = refusal_observer;
    }
    if (observer) observer(refused);
}

// A decoder gets no environment of the viewer's (nothing it decodes depends on one), only the
// allocator's tuning below.
std::vector<std::string> decoder_environment() {
    // Every picture's decoder is a fresh fork that faults its memory in a page at a time;
    // huge pages for the allocator's big blocks take most of those faults away (a 24 MP photo
    // decodes about a fifth sooner).
    // And the libraries' symbols are bound once, in the template, rather than on first call
    // in every picture's decoder (1.5 to 2 ms of each fork's 11 to 13).
    std::vector<std::string> kept{"GLIBC_TUNABLES=glibc.malloc.hugetlb=1", "LD_BIND_NOW=1"};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        for (const char* prefix :
             {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS=", "LSAN_OPTIONS="}) {
            if (variable.starts_with(prefix)) kept.emplace_back(variable);
        }
    }
#endif
    return kept;
}

std::string errno_text(int error) { return std::strerror(error); }

// The layers without which a decoder is not used, and how their absence is said.
std::string missing_layers(std::uint32_t layers) {
    std::string missing;
    const auto note = [&](bool absent, const char* what) {
        if (!absent) return;
        if (!missing.empty()) missing += ", ";
        missing += what;
    };
    note((layers & decoder::kSeccomp) == 0, "no system-call filter");
    note((layers & (decoder::kLandlock | decoder::kNoOpening)) == 0, "files are not confined");
    note((layers & decoder::kNoNewPrivileges) == 0, "privileges can be gained");
    note((layers & decoder::kNoCapabilities) == 0, "capabilities are kept");
    return missing;
}

// A decoder forked for one picture: its pid and the viewer's end of its socket.
struct PictureDecoder {
    pid_t pid = -1;
    UniqueFd socket;
};

// How a picture's decoder ended, as its template reaped it.
struct Ending {
    std::optional<WatchStop> stop;  // the watch ended it
    int wait_status = 0;
};

// The calling thread's decoders: a template, started on first use and replaced after it dies
// or when the command that starts decoders changes, and one decoder forked from it for each
// picture, ended once the picture is answered. Nothing a picture's decoder did reaches the
// next picture: the next one is forked from a template that has read no file.
class DecoderSlot final : public ThreadDecoder {
  public:
    DecoderSlot(DecoderService& service, const LoadingThread& thread)
        : service_(service), family_(service.family()), thread_(thread) {}
    ~DecoderSlot() override { retire(); }

    // Starts a template when there is none, or the one there has died or is stale.
    void start() {
        const unsigned generation = service_.generation();
        if (process_ && (process_->died() || generation_ != generation)) retire();
        if (generation_ != generation) refusal_.reset();
        generation_ = generation;
        if (refusal_) throw DecodeFailure(*refusal_, Outcome::refused);
        if (process_) return;
        if (family_.stopping())
            throw DecodeFailure(outcome_message(Outcome::closing), Outcome::closing);
        // Where the decoder is installed is looked up only when one is started.
        DecoderService::Command command;
        try {
            command = service_.command();
        } catch (const std::runtime_error& e) {
            throw DecodeFailure(e.what(), Outcome::refused);
        }
        generation_ = command.generation;
        std::vector<std::string> argv = command.argv;
        // The thread's priority is its own for good: a template's decoders all get its
        // threads, and a neighbour's template, whose decoders get ready while the window's
        // picture is decoded, only the processor time nobody else wants.
        argv.insert(argv.end(), {"--parent", std::to_string(getpid()), "--address-space",
                                 std::to_string(limits::kAddressSpace), "--threads",
                                 std::to_string(limits::picture_threads(thread_.priority))});
        try {
            process_ = std::make_unique<DecoderProcess>(argv, decoder_environment());
        } catch (const std::runtime_error& e) {
            throw DecodeFailure(e.what(), Outcome::refused);
        }
        hello_.reset();
        if (thread_.priority == DecodePriority::background) {
            const sched_param param{};
            sched_setscheduler(process_->pid(), SCHED_IDLE, &param);
        }
        // Inherited by every decoder it forks: the kernel's first choice when memory runs out.
        const std::string score = "/proc/" + std::to_string(process_->pid()) + "/oom_score_adj";
        const UniqueFd adjust(open(score.c_str(), O_WRONLY | O_CLOEXEC));
        if (!adjust || write(adjust.get(), "1000", 4) != 4) {
            throw retire_with("The decoder's limits could not be set (out-of-memory score: " +
                                  errno_text(errno) + "); it was not used",
                              Outcome::refused);
        }
    }

    // The template's introduction, waited for once; throws when it does not come, is malformed
    // or tells of a sandbox that is not complete.
    const CheckedHello& hello() {
        start();
        if (hello_) return *hello_;
        await_template("The decoder did not start in time");
        decoder::Hello raw{};
        std::size_t descriptors = 0;
        const long got =
            decoder::receive_message(process_->socket(), &raw, sizeof raw, {}, &descriptors);
        if (got <= 0 && !(got < 0 && errno == EBADMSG)) throw retire_and_describe();
        CheckedHello checked = check_hello(
            {reinterpret_cast<const char*>(&raw), got > 0 ? static_cast<std::size_t>(got) : 0},
            got < 0 ? 1 : descriptors);
        if (!checked.ok) throw retire_with(checked.fault, Outcome::fault);
        hello_ = std::move(checked);
        if (const std::string missing = missing_layers(hello_->layers); !missing.empty()) {
            refusal_ =
                "The decoder's sandbox is incomplete (" + missing + "); no picture is decoded";
            const std::string refusal = *refusal_;
            retire();
            throw DecodeFailure(refusal, Outcome::refused);
        }
        return *hello_;
    }

    std::set<std::string> extensions() {
        try {
            return hello().extensions;
        } catch (const DecodeFailure&) {
            // A refused decoder still said which extensions it reads.
            return refused_extensions_;
        }
    }

    DecodedReply decode(int file_fd, int box_w, int box_h) {
        PictureDecoder decoder = fork_decoder();
        try {
            DecodedReply reply = ask(decoder, file_fd, box_w, box_h);
            end(decoder);
            return reply;
        } catch (const DecoderEnded&) {
            throw describe(end(decoder, Told::how));
        } catch (...) {
            end(decoder);
            throw;
        }
    }

  private:
    // The picture's decoder went away before it answered.
    struct DecoderEnded {};

    // A new decoder for one picture. A template that died before it could fork (it has read
    // no file, so nothing of a picture's killed it) is replaced once.
    PictureDecoder fork_decoder() {
        for (int attempt = 0;; ++attempt) {
            hello();
            int ends[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
                throw DecodeFailure("The decoder could not be started: " + errno_text(errno),
                                    Outcome::exhausted);
            }
            PictureDecoder decoder;
            decoder.socket = UniqueFd(ends[0]);
            const UniqueFd theirs(ends[1]);
            const decoder::TemplateRequest call{decoder::TemplateCall::fork, 0};
            const int fds[] = {theirs.get()};
            std::optional<decoder::TemplateReply> forked;
            if (decoder::send_message(process_->socket(), &call, sizeof call, fds)) {
                forked = template_reply(decoder::TemplateCall::fork);
            }
            if (!forked) {
                DecodeFailure death = retire_and_describe();
                if (attempt > 0) throw death;
                continue;
            }
            if (forked->pid <= 0) {
                if (forked->error == EDEADLK) {
                    throw retire_with("The decoder template runs " +
                                          std::to_string(forked->threads) +
                                          " threads, and a decoder forked from it could deadlock; "
                                          "it was not used",
                                      Outcome::refused);
                }
                throw DecodeFailure(
                    "The decoder could not be started: " + errno_text(forked->error),
                    forked->error == EAGAIN ? Outcome::exhausted : Outcome::refused);
            }
            decoder.pid = forked->pid;
            priority_ = thread_.priority;
            if (!family_.add(decoder.pid, priority_)) {
                end(decoder);
                throw DecodeFailure(outcome_message(Outcome::closing), Outcome::closing);
            }
            return decoder;
        }
    }

    // The template's answer to one call; nullopt when it has died or broken the protocol.
    std::optional<decoder::TemplateReply> template_reply(decoder::TemplateCall call) {
        try {
            await_template("The decoder template did not answer in time");
        } catch (const DecodeFailure&) {
            return std::nullopt;
        }
        decoder::TemplateReply reply{};
        std::size_t descriptors = 0;
        const long got =
            decoder::receive_message(process_->socket(), &reply, sizeof reply, {}, &descriptors);
        if (got != static_cast<long>(sizeof reply) || reply.call != call) return std::nullopt;
        return reply;
    }

    // Waits for the template to say something, the thread's own way if it has one.
    void await_template(const char* late) {
        const auto started = Clock::now();
        for (;;) {
            const int readable = wait_readable(thread_, process_->socket());
            if (readable > 0) return;
            if (readable < 0) throw retire_with(errno_text(errno), Outcome::fault);
            if (Clock::now() - started >= limits::idle_ceiling())
                throw retire_with(late, Outcome::refused);
        }
    }

    // Ends a picture's decoder however far it got: unregistered, then killed. Its template
    // reaps it before its next fork, or at once when `how` is wanted, and says how it ended.
    // Its pid stays its own until then: only this thread asks its template for forks.
    enum class Told { no, how };
    Ending end(PictureDecoder& decoder, Told told = Told::no) {
        Ending ending;
        if (decoder.pid <= 0) return ending;
        const pid_t pid = std::exchange(decoder.pid, -1);
        decoder.socket.reset();
        ending.stop = family_.remove(pid);
        kill(pid, SIGKILL);
        if (told == Told::no || !process_) return ending;
        const decoder::TemplateRequest call{decoder::TemplateCall::reap, pid};
        std::optional<decoder::TemplateReply> reaped;
        if (decoder::send_message(process_->socket(), &call, sizeof call)) {
            reaped = template_reply(decoder::TemplateCall::reap);
        }
        if (!reaped || reaped->pid != pid || reaped->error != 0) {
            // Its decoders die with it.
            retire();
            ending.wait_status = SIGKILL;
            return ending;
        }
        ending.wait_status = reaped->wait_status;
        return ending;
    }

    DecodedReply ask(PictureDecoder& decoder, int file_fd, int box_w, int box_h) {
        const UniqueFd answer = make_answer_memory(box_w, box_h);
        const decoder::Request request{next_id_++, box_w, box_h, 0,
                                       family_.picture_memory_now(priority_)};
        request_memory_ = request.memory_limit;
        limit_picture(decoder.pid, box_w, box_h);
        const int fds[] = {file_fd, answer.get()};
        LUMARO_TRACE_POINT(DECODE_ASKED);
        if (!decoder::send_message(decoder.socket.get(), &request, sizeof request, fds))
            throw DecoderEnded{};
        if (thread_.while_decoding) thread_.while_decoding();
        return await(decoder, request, answer.get());
    }

    // Limits for this picture, set from outside where the decoder cannot lift them, before it
    // is handed its file: processor time (raised once the header says how large the picture
    // is, up to a hard limit it can never pass), how large a file it may write, how many tasks
    // the kernel lets it run, and for a neighbour only the processor time nobody else wants.
    void limit_picture(pid_t pid, int box_w, int box_h) {
        const auto hard = static_cast<rlim_t>(limits::processor_hard_limit().count());
        const rlimit cpu{hard, hard};
        if (prlimit(pid, RLIMIT_CPU, &cpu, nullptr) != 0) {
            throw DecodeFailure("The decoder's limits could not be set (processor time: " +
                                    errno_text(errno) + "); it was not used",
                                Outcome::refused);
        }
        allowance_ = limits::processor_allowance(std::nullopt);
        set_processor_limit(pid);
        const rlim_t answer = static_cast<rlim_t>(decoder::answer_bytes(box_w, box_h));
        set_soft_limit(pid, RLIMIT_FSIZE, answer, "answer size");
        set_soft_limit(pid, RLIMIT_NPROC, limits::task_limit(proc::tasks_on_machine().value_or(0)),
                       "tasks");
        if (priority_ == DecodePriority::background) {
            const sched_param param{};
            if (sched_setscheduler(pid, SCHED_IDLE, &param) != 0 ||
                sched_getscheduler(pid) != SCHED_IDLE) {
                throw DecodeFailure("The decoder's limits could not be set (priority: " +
                                        errno_text(errno) + "); it was not used",
                                    Outcome::refused);
            }
        }
    }

    void set_processor_limit(pid_t pid) {
        set_soft_limit(pid, RLIMIT_CPU, static_cast<rlim_t>(allowance_.count()), "processor time");
        family_.begin_picture(pid, allowance_);
    }

    // Sets the soft limit under the hard one it has, and reads it back; a limit that cannot be
    // set leaves the decoder unused.
    void set_soft_limit(pid_t pid, int resource, rlim_t wanted, const char* what) {
        const auto which = static_cast<__rlimit_resource>(resource);
        rlimit current{};
        if (prlimit(pid, which, nullptr, &current) == 0) {
            const rlimit next{std::min(wanted, current.rlim_max), current.rlim_max};
            rlimit now{};
            if (prlimit(pid, which, &next, nullptr) == 0 &&
                prlimit(pid, which, nullptr, &now) == 0 && now.rlim_cur == next.rlim_cur) {
                return;
            }
        }
        throw DecodeFailure(std::string("The decoder's limits could not be set (") + what + ": " +
                                errno_text(errno) + "); it was not used",
                            Outcome::refused);
    }

    DecodedReply await(PictureDecoder& decoder, const decoder::Request& request, int answer) {
        const pid_t pid = decoder.pid;
        const int socket = decoder.socket.get();
        AskedPicture asked{request.id, request.box_w, request.box_h};
        // A background decoder's paused time is no idleness of its own.
        std::function<Clock::duration()> paused;
        if (priority_ == DecodePriority::background)
            paused = [this] { return family_.paused_total(); };
        IdleClock clock(sample_work(pid, paused), Clock::now());
        auto looked = Clock::now();
        alignas(decoder::ReplyHeader) char buffer[decoder::kMaxReply];
        for (;;) {
            const int readable = wait_readable(thread_, socket);
            if (readable < 0) throw DecodeFailure(errno_text(errno), Outcome::fault);
            if (readable == 0) {
                if (Clock::now() - looked < limits::kWaitCheckInterval) continue;
                looked = Clock::now();
                if (clock.look(sample_work(pid, paused), looked) >= limits::idle_ceiling()) {
                    throw DecodeFailure(limits::describe(limits::Cause::idle_time,
                                                         static_cast<std::uint64_t>(
                                                             limits::idle_ceiling().count())),
                                        Outcome::limit);
                }
                continue;
            }
            std::size_t descriptors = 0;
            const long got =
                decoder::receive_message(socket, buffer, sizeof buffer, {}, &descriptors);
            if (got < 0 && errno == EBADMSG)
                throw DecodeFailure("The decoder gave a malformed reply", Outcome::fault);
            if (got <= 0) throw DecoderEnded{};  // closed, or reset by its death

            const CheckedReply reply =
                check_reply({buffer, static_cast<std::size_t>(got)}, descriptors, asked);
            switch (reply.kind) {
                case Outcome::header:
                    // What the reader says it will need is checked here too: a decoder that
                    // goes on regardless is ended before it takes the machine's memory.
                    if (request_memory_ != 0 && reply.needed_bytes > request_memory_) {
                        throw DecodeFailure(
                            decoder::memory_refusal(reply.needed_bytes, request_memory_),
                            Outcome::limit);
                    }
                    asked.header_seen = true;
                    asked.header_w = reply.orig_w;
                    asked.header_h = reply.orig_h;
                    allowance_ = std::max(
                        allowance_,
                        limits::processor_allowance(static_cast<std::uint64_t>(reply.orig_w) *
                                                    static_cast<std::uint64_t>(reply.orig_h)));
                    set_processor_limit(pid);
                    continue;
                case Outcome::fault:
                    throw DecodeFailure(reply.message, Outcome::fault);
                case Outcome::out_of_memory:
                case Outcome::exhausted:
                    report_refusals(reply.refused);
                    throw DecodeFailure(outcome_message(reply.kind, reply.message), reply.kind);
                case Outcome::failed:
                    report_refusals(reply.refused);
                    throw DecodeFailure(reply.message, Outcome::failed);
                case Outcome::fitted:
                    break;
                default:  // the check lets nothing else through
                    throw DecodeFailure(reply.message, Outcome::fault);
            }
            LUMARO_TRACE_POINT(REPLY_RECEIVED);
            DecodedReply result;
            result.picture = map_answer(pid, answer, reply);
            report_refusals(reply.refused);
            result.orig_w = reply.orig_w;
            result.orig_h = reply.orig_h;
            result.format = reply.format;
            return result;
        }
    }

    // Ends the template (and with it any decoder it forked) for good.
    void retire() {
        if (!process_) return;
        if (hello_) refused_extensions_ = hello_->extensions;
        template_status_ = process_->end();
        process_.reset();
        hello_.reset();
    }

    DecodeFailure retire_with(const std::string& message, Outcome kind) {
        retire();
        return DecodeFailure(message, kind);
    }

    // Ends the template and says how it ended, in plain words.
    DecodeFailure retire_and_describe() {
        retire();
        return describe({std::nullopt, template_status_});
    }

    // How a decoder ended, in plain words.
    DecodeFailure describe(const Ending& ending) const {
        const bool closing = family_.stopping();
        if (ending.stop)
            return DecodeFailure(limits::describe(ending.stop->cause, ending.stop->value),
                                 Outcome::limit);
        const int status = ending.wait_status;
        if (WIFSIGNALED(status)) {
            const int sig = WTERMSIG(status);
            if (sig == SIGXCPU) {
                return DecodeFailure(
                    limits::describe(limits::Cause::processor_time,
                                     static_cast<std::uint64_t>(allowance_.count())),
                    Outcome::limit);
            }
            const char* name = sigdescr_np(sig);
            return DecodeFailure("The decoder stopped unexpectedly (signal " + std::to_string(sig) +
                                     ": " + (name != nullptr ? name : "unknown") + ")",
                                 closing ? Outcome::closing : Outcome::crash);
        }
        return DecodeFailure("The decoder stopped unexpectedly (exit status " +
                                 std::to_string(WEXITSTATUS(status)) + ")",
                             closing ? Outcome::closing : Outcome::crash);
    }

    DecoderService& service_;
    DecoderFamily& family_;
    const LoadingThread& thread_;
    std::unique_ptr<DecoderProcess> process_;  // the template
    DecodePriority priority_ = DecodePriority::window;
    std::optional<CheckedHello> hello_;
    std::set<std::string> refused_extensions_;
    std::optional<std::string> refusal_;  // the sandbox was incomplete under this command
    unsigned generation_ = 0;
    std::uint32_t next_id_ = 1;
    std::uint64_t request_memory_ = 0;  // what the picture being asked may hold
    std::chrono::seconds allowance_{};
    int template_status_ = 0;
};

// The calling thread's decoder: the UI thread and each worker wait only on their own.
DecoderSlot& thread_slot() {
    DecoderService& service = DecoderService::current();
    LoadingThread& thread = service.this_thread();
    if (!thread.decoder) thread.decoder = std::make_unique<DecoderSlot>(service, thread);
    return static_cast<DecoderSlot&>(*thread.decoder);
}

}  // namespace

void set_thread_decode_priority(DecodePriority priority) {
    DecoderService::current().this_thread().priority = priority;
}

DecodePriority thread_decode_priority() { return DecoderService::current().this_thread().priority; }

WhileDecoding::WhileDecoding(std::function<void()> work)
    : previous_(
          std::exchange(DecoderService::current().this_thread().while_decoding, std::move(work))) {}

WhileDecoding::~WhileDecoding() {
    DecoderService::current().this_thread().while_decoding = std::move(previous_);
}

SocketWait::SocketWait(SocketWaitFn wait)
    : previous_(
          std::exchange(DecoderService::current().this_thread().wait_readable, std::move(wait))) {}

SocketWait::~SocketWait() {
    if (DecoderService* service = DecoderService::current_or_null())
        service->this_thread().wait_readable = std::move(previous_);
}

void start_thread_decoder() noexcept {
    try {
        thread_slot().start();
    } catch (...) {
        // The first picture will try again, and say why if it fails.
    }
}

std::set<std::string> decoder_extensions() { return thread_slot().extensions(); }

DecodedReply decode_isolated(int file_fd, int box_w, int box_h) {
    DecoderSlot& slot = thread_slot();
    if (thread_decode_priority() == DecodePriority::background)
        return slot.decode(file_fd, box_w, box_h);
    const WindowDecode first(DecoderService::current().family());
    return slot.decode(file_fd, box_w, box_h);
}

void stop_all_decoders() noexcept {
    if (DecoderService* service = DecoderService::current_or_null()) service->family().stop_all();
}

void allow_decoders_again() noexcept {
    if (DecoderService* service = DecoderService::current_or_null())
        service->family().allow_again();
}

void set_refusal_observer(std::function<void(const std::vector<int>&)> observer) {
    std::lock_guard guard(observer_mutex);
    refusal_observer = std::move(observer);
}

}  // namespace lumaro
