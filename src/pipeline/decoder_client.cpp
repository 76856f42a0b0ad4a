#include "pipeline/decoder_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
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
#include "wire/protocol.h"
#include "pipeline/answer_memory.h"
#include "pipeline/decoder_family.h"
#include "pipeline/decoder_pause.h"
#include "pipeline/decoder_process.h"
#include "pipeline/decoder_service.h"
#include "pipeline/idle_clock.h"
#include "pipeline/reply_check.h"

extern char** environ;

namespace lumaro {

namespace {

using Clock = std::chrono::steady_clock;

// A window kept alive while it waits repaints within a frame or two of being exposed.
constexpr std::chrono::milliseconds kPumpInterval{16};

// A message nobody asked for: the decoder is replaced, and the picture it interrupted is asked
// once more of a fresh one, so that an innocent file does not pay for an earlier one.
class StrayMessage : public DecodeFailure {
public:
    StrayMessage() : DecodeFailure("The decoder answered a request it was not asked", Outcome::fault) {}
};

// Waits up to one look for the socket to have something to read, keeping the thread's window
// alive meanwhile (a thread with a window looks more often). 1: readable; 0: not yet; -1: error
// (errno set).
int wait_readable(const LoadingThread& thread, int socket) {
    const auto slice = thread.while_waiting ? kPumpInterval : limits::kWaitCheckInterval;
    pollfd ready{socket, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(slice.count()));
    if (polled > 0) return 1;
    if (polled < 0 && errno != EINTR) return -1;
    if (thread.while_waiting) thread.while_waiting(true);
    return 0;
}

// Tells the thread's waiting work that a wait is over.
class WaitScope {
public:
    explicit WaitScope(const LoadingThread& thread) : thread_(thread) {}
    ~WaitScope() {
        if (thread_.while_waiting) thread_.while_waiting(false);
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

private:
    const LoadingThread& thread_;
};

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
    // A decoder hands its memory back after every picture, so the next one faults it all in
    // again, a page at a time; huge pages for the allocator's big blocks take most of those
    // faults away (a 24 MP photo decodes about a fifth sooner).
    std::vector<std::string> kept{"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"};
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

// Seconds of processor time, rounded up as the kernel's limit is whole seconds.
std::chrono::seconds whole_seconds(std::chrono::nanoseconds time) {
    return std::chrono::ceil<std::chrono::seconds>(time);
}


// The calling thread's decoder: started on first use, replaced after it dies, after any
// limit or fault, and when the command that starts decoders changes.
class DecoderSlot final : public ThreadDecoder {
public:
    DecoderSlot(DecoderService& service, const LoadingThread& thread)
        : service_(service), family_(service.family()), thread_(thread) {}
    ~DecoderSlot() override { retire(); }

    // Starts a decoder when there is none, or the one there has died or is stale.
    void start() {
        const unsigned generation = service_.generation();
        if (process_ && (process_->died() || family_.killed(process_->pid()) ||
                         generation_ != generation)) {
            retire();
        }
        if (generation_ != generation) refusal_.reset();
        generation_ = generation;
        if (refusal_) throw DecodeFailure(*refusal_, Outcome::refused);
        if (process_) return;
        if (family_.stopping()) throw DecodeFailure(outcome_message(Outcome::closing), Outcome::closing);
        // Where the decoder is installed is looked up only when one is started.
        DecoderService::Command command;
        try {
            command = service_.command();
        } catch (const std::runtime_error& e) {
            throw DecodeFailure(e.what(), Outcome::refused);
        }
        generation_ = command.generation;
        std::vector<std::string> argv = command.argv;
        argv.insert(argv.end(), {"--parent", std::to_string(getpid()), "--address-space",
                                 std::to_string(limits::kAddressSpace), "--threads",
                                 std::to_string(limits::picture_threads(thread_.priority))});
        try {
            process_ = std::make_unique<DecoderProcess>(argv, decoder_environment());
        } catch (const std::runtime_error& e) {
            throw DecodeFailure(e.what(), Outcome::refused);
        }
        priority_ = thread_.priority;
        if (!family_.add(process_->pid(), priority_)) {
            throw retire_with(outcome_message(Outcome::closing), Outcome::closing);
        }
        hello_.reset();
        served_ = 0;
        set_lasting_limits();
    }

    // The decoder's introduction, waited for once; throws when it does not come, is malformed
    // or tells of a sandbox that is not complete.
    const CheckedHello& hello() {
        start();
        if (hello_) return *hello_;
        // A background decoder started while the window's decoder works starts paused.
        const auto started = Clock::now();
        const auto paused_at_start = family_.paused_total();
        const WaitScope waiting(thread_);
        for (;;) {
            const int readable = wait_readable(thread_, process_->socket());
            if (readable > 0) break;
            if (readable < 0) throw retire_with(errno_text(errno), Outcome::fault);
            auto waited = Clock::now() - started;
            if (priority_ == DecodePriority::background) {
                waited -= family_.paused_total() - paused_at_start;
            }
            if (waited >= limits::idle_ceiling()) throw retire_with("The decoder did not start in time", Outcome::refused);
        }
        decoder::Hello raw{};
        std::size_t descriptors = 0;
        const long got = decoder::receive_message(process_->socket(), &raw, sizeof raw, {}, &descriptors);
        if (got <= 0 && !(got < 0 && errno == EBADMSG)) throw retire_and_describe();
        CheckedHello checked = check_hello({reinterpret_cast<const char*>(&raw), got > 0 ? static_cast<std::size_t>(got) : 0},
                                           got < 0 ? 1 : descriptors);
        if (!checked.ok) throw retire_with(checked.fault, Outcome::fault);
        hello_ = std::move(checked);
        // From its introduction on, a decoder with no picture asked of it may not work.
        family_.end_picture(process_->pid());
        if (const std::string missing = missing_layers(hello_->layers); !missing.empty()) {
            refusal_ = "The decoder's sandbox is incomplete (" + missing + "); no picture is decoded";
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

    // A decoder that had served earlier pictures may have been taken over by one of them: a
    // limit it meets, or a message nobody asked for, is tried once more in a fresh decoder
    // before the picture is blamed.
    DecodedReply decode(int file_fd, int box_w, int box_h) {
        for (int attempt = 0;; ++attempt) {
            hello();
            const unsigned served_before = served_;
            try {
                return ask(file_fd, box_w, box_h);
            } catch (const StrayMessage& stray) {
                if (attempt > 0) throw DecodeFailure(stray.what(), stray.kind());
            } catch (const DecodeFailure& failure) {
                if (attempt > 0 || !ended_by_limit(failure.kind()) || served_before == 0) throw;
            }
        }
    }

private:
    DecodedReply ask(int file_fd, int box_w, int box_h) {
        std::optional<UniqueFd> answer;
        decoder::Request request{};
        for (int attempt = 0;; ++attempt) {
            hello();
            retire_if_spent();
            hello();
            answer = make_answer_memory(box_w, box_h);
            request = {next_id_++, box_w, box_h, 0, 0};
            request.memory_limit = family_.picture_memory_now(priority_);
            request_memory_ = request.memory_limit;
            limit_picture(box_w, box_h);
            // Anything already waiting on the socket was never asked for.
            if (pollfd pending{process_->socket(), POLLIN, 0}; poll(&pending, 1, 0) > 0) {
                retire();
                throw StrayMessage();
            }
            const int fds[] = {file_fd, answer->get()};
            LUMARO_TRACE_POINT(DECODE_ASKED);
            if (decoder::send_message(process_->socket(), &request, sizeof request, fds)) break;
            // Died between pictures: found out only now; once more with a fresh one.
            const DecodeFailure death = retire_and_describe();
            if (attempt > 0) throw death;
        }
        if (thread_.while_decoding) thread_.while_decoding();
        return await(request, answer->get());
    }

    // Limits for the decoder's whole life, set from outside where it cannot lift them: the
    // kernel's hard processor limit over all its pictures (an unprivileged viewer can lower a
    // hard limit but never raise it again, so per picture the watch ends it instead), and the
    // kernel's first choice when memory runs out.
    void set_lasting_limits() {
        const pid_t pid = process_->pid();
        const auto lifetime = static_cast<rlim_t>(limits::processor_lifetime().count());
        const rlimit cpu{lifetime, lifetime};
        if (prlimit(pid, RLIMIT_CPU, &cpu, nullptr) != 0) {
            throw retire_with("The decoder's limits could not be set (processor time: " + errno_text(errno) +
                                  "); it was not used",
                              Outcome::refused);
        }
        const std::string score = "/proc/" + std::to_string(pid) + "/oom_score_adj";
        const UniqueFd adjust(open(score.c_str(), O_WRONLY | O_CLOEXEC));
        if (!adjust || write(adjust.get(), "1000", 4) != 4) {
            throw retire_with("The decoder's limits could not be set (out-of-memory score: " + errno_text(errno) +
                                  "); it was not used",
                              Outcome::refused);
        }
        // Background decoders take only the processor time nobody else wants: the picture the
        // user waits for is decoded first, the neighbours with what is left.
        if (priority_ == DecodePriority::background) {
            const sched_param param{};
            sched_setscheduler(pid, SCHED_IDLE, &param);
        }
    }

    // A decoder whose life's processor time could not pay for one more picture is replaced.
    void retire_if_spent() {
        const auto used = whole_seconds(proc::processor_time(process_->pid()).value_or(std::chrono::nanoseconds{}));
        if (used + limits::processor_allowance(std::numeric_limits<std::uint64_t>::max()) > limits::processor_lifetime()) {
            retire();
        }
    }

    // Per picture: processor time from now on (raised once the header says how large the
    // picture is), how large a file it may write, and how many tasks the kernel lets it run.
    void limit_picture(int box_w, int box_h) {
        const pid_t pid = process_->pid();
        processor_at_start_ = whole_seconds(proc::processor_time(pid).value_or(std::chrono::nanoseconds{}));
        allowance_ = limits::processor_allowance(std::nullopt);
        set_processor_limit();
        const rlim_t answer = static_cast<rlim_t>(decoder::answer_bytes(box_w, box_h));
        set_soft_limit(RLIMIT_FSIZE, answer, "answer size");
        set_soft_limit(RLIMIT_NPROC, limits::task_limit(proc::tasks_on_machine().value_or(0)), "tasks");
    }

    void set_processor_limit() {
        set_soft_limit(RLIMIT_CPU, static_cast<rlim_t>((processor_at_start_ + allowance_).count()), "processor time");
        family_.begin_picture(process_->pid(), processor_at_start_ + allowance_, allowance_);
    }

    // Sets the soft limit under the hard one it has; a limit that cannot be set leaves the
    // decoder unused.
    void set_soft_limit(int resource, rlim_t wanted, const char* what) {
        rlimit current{};
        if (prlimit(process_->pid(), static_cast<__rlimit_resource>(resource), nullptr, &current) == 0) {
            const rlimit next{std::min(wanted, current.rlim_max), current.rlim_max};
            if (prlimit(process_->pid(), static_cast<__rlimit_resource>(resource), &next, nullptr) == 0) return;
        }
        throw retire_with(std::string("The decoder's limits could not be set (") + what + ": " + errno_text(errno) +
                              "); it was not used",
                          Outcome::refused);
    }

    DecodedReply await(const decoder::Request& request, int answer) {
        const pid_t pid = process_->pid();
        AskedPicture asked{request.id, request.box_w, request.box_h};
        // A background decoder's paused time is no idleness of its own.
        std::function<Clock::duration()> paused;
        if (priority_ == DecodePriority::background) paused = [this] { return family_.paused_total(); };
        IdleClock clock(sample_work(pid, paused), Clock::now());
        auto looked = Clock::now();
        const WaitScope waiting(thread_);
        alignas(decoder::ReplyHeader) char buffer[decoder::kMaxReply];
        for (;;) {
            const int readable = wait_readable(thread_, process_->socket());
            if (readable < 0) throw retire_with(errno_text(errno), Outcome::fault);
            if (readable == 0) {
                if (Clock::now() - looked < limits::kWaitCheckInterval) continue;
                looked = Clock::now();
                if (clock.look(sample_work(pid, paused), looked) >= limits::idle_ceiling()) {
                    throw retire_with(limits::describe(limits::Cause::idle_time,
                                                       static_cast<std::uint64_t>(limits::idle_ceiling().count())),
                                      Outcome::limit);
                }
                continue;
            }
            std::size_t descriptors = 0;
            const long got = decoder::receive_message(process_->socket(), buffer, sizeof buffer, {}, &descriptors);
            if (got < 0 && errno == EBADMSG) throw retire_with("The decoder gave a malformed reply", Outcome::fault);
            if (got <= 0) throw retire_and_describe();  // closed, or reset by its death

            const CheckedReply reply =
                check_reply({buffer, static_cast<std::size_t>(got)}, descriptors, asked);
            if (reply.stray) {
                retire();
                throw StrayMessage();
            }
            if (reply.kind != Outcome::header && reply.kind != Outcome::fault) ++served_;
            switch (reply.kind) {
                case Outcome::header:
                    // What the reader says it will need is checked here too: a decoder that
                    // goes on regardless is ended before it takes the machine's memory.
                    if (request_memory_ != 0 && reply.needed_bytes > request_memory_) {
                        throw retire_with(decoder::memory_refusal(reply.needed_bytes, request_memory_), Outcome::limit);
                    }
                    asked.header_seen = true;
                    asked.header_w = reply.orig_w;
                    asked.header_h = reply.orig_h;
                    allowance_ = std::max(allowance_, limits::processor_allowance(
                                                          static_cast<std::uint64_t>(reply.orig_w) *
                                                          static_cast<std::uint64_t>(reply.orig_h)));
                    set_processor_limit();
                    continue;
                case Outcome::fault:
                    throw retire_with(reply.message, Outcome::fault);
                case Outcome::out_of_memory:
                case Outcome::exhausted:
                    report_refusals(reply.refused);
                    throw retire_with(outcome_message(reply.kind, reply.message), reply.kind);
                case Outcome::failed:
                    // A picture the library could not read leaves the decoder as it was.
                    family_.end_picture(pid);
                    report_refusals(reply.refused);
                    throw DecodeFailure(reply.message, Outcome::failed);
                case Outcome::fitted:
                    break;
                default:  // the check lets nothing else through
                    throw retire_with(reply.message, Outcome::fault);
            }
            LUMARO_TRACE_POINT(REPLY_RECEIVED);
            DecodedReply result;
            try {
                result.picture = map_answer(pid, answer, reply);
            } catch (const DecodeFailure& e) {
                throw retire_with(e.what(), e.kind());
            }
            family_.end_picture(pid);
            report_refusals(reply.refused);
            result.orig_w = reply.orig_w;
            result.orig_h = reply.orig_h;
            result.format = reply.format;
            return result;
        }
    }

    // Ends the decoder for good: unregistered before it is reaped.
    std::optional<WatchStop> retire() {
        if (!process_) return std::nullopt;
        if (hello_) refused_extensions_ = hello_->extensions;
        const auto stop = family_.remove(process_->pid());
        status_ = process_->end();
        process_.reset();
        hello_.reset();
        return stop;
    }

    DecodeFailure retire_with(const std::string& message, Outcome kind) {
        retire();
        return DecodeFailure(message, kind);
    }

    // Ends the decoder and says how it ended, in plain words.
    DecodeFailure retire_and_describe() {
        const bool closing = family_.stopping();
        if (const auto stop = retire()) return DecodeFailure(limits::describe(stop->cause, stop->value), Outcome::limit);
        if (WIFSIGNALED(status_)) {
            const int sig = WTERMSIG(status_);
            if (sig == SIGXCPU) {
                return DecodeFailure(limits::describe(limits::Cause::processor_time,
                                                      static_cast<std::uint64_t>(allowance_.count())),
                                     Outcome::limit);
            }
            const char* name = sigdescr_np(sig);
            return DecodeFailure("The decoder stopped unexpectedly (signal " + std::to_string(sig) + ": " +
                                     (name != nullptr ? name : "unknown") + ")",
                                 closing ? Outcome::closing : Outcome::crash);
        }
        return DecodeFailure("The decoder stopped unexpectedly (exit status " + std::to_string(WEXITSTATUS(status_)) + ")",
                             Outcome::crash);
    }

    DecoderService& service_;
    DecoderFamily& family_;
    const LoadingThread& thread_;
    std::unique_ptr<DecoderProcess> process_;
    DecodePriority priority_ = DecodePriority::window;
    std::optional<CheckedHello> hello_;
    std::set<std::string> refused_extensions_;
    std::optional<std::string> refusal_;  // the sandbox was incomplete under this command
    unsigned generation_ = 0;
    std::uint32_t next_id_ = 1;
    unsigned served_ = 0;             // final answers the live decoder has given
    std::uint64_t request_memory_ = 0;  // what the picture being asked may hold
    std::chrono::seconds processor_at_start_{};
    std::chrono::seconds allowance_{};
    int status_ = 0;
};

// The calling thread's decoder: the UI thread and each worker wait only on their own.
DecoderSlot& thread_slot() {
    DecoderService& service = DecoderService::current();
    LoadingThread& thread = service.this_thread();
    if (!thread.decoder) thread.decoder = std::make_unique<DecoderSlot>(service, thread);
    return static_cast<DecoderSlot&>(*thread.decoder);
}

}  // namespace

void set_thread_decode_priority(DecodePriority priority) { DecoderService::current().this_thread().priority = priority; }

DecodePriority thread_decode_priority() { return DecoderService::current().this_thread().priority; }

WhileDecoding::WhileDecoding(std::function<void()> work)
    : previous_(std::exchange(DecoderService::current().this_thread().while_decoding, std::move(work))) {}

WhileDecoding::~WhileDecoding() { DecoderService::current().this_thread().while_decoding = std::move(previous_); }

WhileWaiting::WhileWaiting(std::function<void(bool)> work)
    : previous_(std::exchange(DecoderService::current().this_thread().while_waiting, std::move(work))) {}

WhileWaiting::~WhileWaiting() {
    if (DecoderService* service = DecoderService::current_or_null()) service->this_thread().while_waiting = std::move(previous_);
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
    if (thread_decode_priority() == DecodePriority::background) return slot.decode(file_fd, box_w, box_h);
    const WindowDecode first(DecoderService::current().family());
    return slot.decode(file_fd, box_w, box_h);
}

void stop_all_decoders() noexcept {
    if (DecoderService* service = DecoderService::current_or_null()) service->family().stop_all();
}

void allow_decoders_again() noexcept {
    if (DecoderService* service = DecoderService::current_or_null()) service->family().allow_again();
}

void set_refusal_observer(std::function<void(const std::vector<int>&)> observer) {
    std::lock_guard guard(observer_mutex);
    refusal_observer = std::move(observer);
}

}  // namespace lumaro
