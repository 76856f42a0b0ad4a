/*
 * Holds the one live decoder service, reached through an atomic pointer that its constructor
 * claims and its destructor clears. Command, limits and generation share one mutex, and the
 * entries of loading threads have another. A thread gets its entry on first use, and a
 * thread_local object drops it when the thread ends, provided the same service still lives.
 */
#include "pipeline/decoder_service.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "pipeline/decoder_locator.h"

namespace lumaro {

namespace {

std::atomic<DecoderService*> live{nullptr};
std::atomic<unsigned> serials{0};

// Tells the service a thread's entry is no longer wanted when the thread ends, so that a
// thread's decoder does not outlive it; a service gone meanwhile is not touched.
struct ThreadEnd {
    DecoderService* service = nullptr;
    unsigned serial = 0;
    std::function<void()> on_end;
    ~ThreadEnd() {
        if (on_end) on_end();
    }
};

}  // namespace

DecoderService::DecoderService() : DecoderService(Options{}) {}

// Serials start at 1, so the 0 in a fresh ThreadEnd does not match the first service.
DecoderService::DecoderService(Options options)
    : command_(std::move(options.command)), limits_(options.limits), serial_(++serials) {
    DecoderService* none = nullptr;
    if (!live.compare_exchange_strong(none, this)) {
        std::fputs("lumaro: a second decoder service while one lives\n", stderr);
        std::abort();
    }
}

DecoderService::~DecoderService() {
    // Comes first, so that a decoder added while the entries are being cleared is refused and
    // killed.
    family_.stop_all();
    {
        // Each thread's decoder is ended and reaped before the watch goes.
        std::lock_guard guard(threads_mutex_);
        threads_.clear();
    }
    live = nullptr;
}

DecoderService& DecoderService::current() {
    DecoderService* service = live.load();
    if (service == nullptr) {
        std::fputs("lumaro: no decoder service\n", stderr);
        std::abort();
    }
    return *service;
}

DecoderService* DecoderService::current_or_null() { return live.load(); }

DecoderService::Command DecoderService::command() const {
    std::vector<std::string> argv;
    unsigned generation = 0;
    {
        // Argv and generation are copied under one lock, so they belong together. The search for
        // the installed decoder runs after it, as it reads the file system and may throw.
        std::lock_guard guard(mutex_);
        argv = command_;
        generation = generation_;
    }
    if (argv.empty()) argv = {installed_decoder()};
    return {argv, generation};
}

void DecoderService::set_command(std::vector<std::string> argv) {
    std::lock_guard guard(mutex_);
    command_ = std::move(argv);
    ++generation_;
}

limits::Overrides DecoderService::limits() const {
    std::lock_guard guard(mutex_);
    return limits_;
}

void DecoderService::set_limits(limits::Overrides limits) {
    std::lock_guard guard(mutex_);
    limits_ = limits;
    ++generation_;
}

unsigned DecoderService::generation() const {
    std::lock_guard guard(mutex_);
    return generation_;
}

LoadingThread& DecoderService::this_thread() {
    thread_local ThreadEnd end;
    const std::thread::id id = std::this_thread::get_id();
    // A later service can be built at the address of an earlier one, so the pointer alone does not
    // prove that the hook is current. The serial settles it.
    if (end.service != this || end.serial != serial_) {
        end.service = this;
        end.serial = serial_;
        end.on_end = [this, serial = serial_, id] {
            // The captured pointer is only compared until it proves to be the live service, so
            // nothing is read through one that is gone.
            if (DecoderService* service = live.load(); service == this && service->serial_ == serial) {
                service->thread_ended(id);
            }
        };
    }
    std::lock_guard guard(threads_mutex_);
    auto& entry = threads_[id];
    if (!entry) entry = std::make_unique<LoadingThread>();
    // The map holds pointers, so this reference stays good while other threads add or drop their
    // own entries.
    return *entry;
}

void DecoderService::thread_ended(std::thread::id id) noexcept {
    std::unique_ptr<LoadingThread> ended;
    {
        std::lock_guard guard(threads_mutex_);
        if (const auto it = threads_.find(id); it != threads_.end()) {
            ended = std::move(it->second);
            threads_.erase(it);
        }
    }
    // Its decoder is ended outside the lock: reaping a process takes a moment.
}

}  // namespace lumaro
