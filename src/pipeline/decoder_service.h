#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/decoder_family.h"
#include "pipeline/limit_memo.h"
#include "pipeline/limit_policy.h"

namespace lumaro {

// The decoders of one thread that loads pictures: its template and the decoder forked from it
// for the picture at hand (decoder_client.cpp says how they are asked and answered).
class ThreadDecoder {
  public:
    virtual ~ThreadDecoder() = default;
};

// What the service keeps of one thread that loads pictures.
struct LoadingThread {
    DecodePriority priority = DecodePriority::window;
    std::function<void()> while_decoding;                               // see WhileDecoding
    std::function<void(int, std::chrono::milliseconds)> wait_readable;  // see SocketWait
    std::unique_ptr<ThreadDecoder> decoder;  // its template started on first use
};

// Everything the viewer keeps about its decoders, in one object: the command that starts them,
// the limits they run under, the decoder of each thread that loads pictures, the watch over
// them all and the memo of files a limit stopped. main builds it before anything decodes, and
// it lives until the program ends; tests build it with a fake decoder and limits of their own.
// On the way out it ends every decoder and joins the watch. There is one at a time, and the
// loader reaches it through current().
class DecoderService {
  public:
    struct Options {
        std::vector<std::string> command = {};  // empty: the decoder installed beside the viewer
        limits::Overrides limits = {};
    };
    DecoderService();
    explicit DecoderService(Options options);
    ~DecoderService();
    DecoderService(const DecoderService&) = delete;
    DecoderService& operator=(const DecoderService&) = delete;

    // The live service; current() ends the program when there is none, which is a fault of
    // the program's own making.
    static DecoderService& current();
    static DecoderService* current_or_null();

    // The command decoders are started with: argv, and a generation that changes with every
    // change of the command or of the limits (what stopped a decoder before may pass now).
    struct Command {
        std::vector<std::string> argv;
        unsigned generation = 0;
    };
    Command command() const;
    void set_command(std::vector<std::string> argv);
    limits::Overrides limits() const;
    void set_limits(limits::Overrides limits);
    unsigned generation() const;

    DecoderFamily& family() { return family_; }
    LimitMemo& memo() { return memo_; }

    // The calling thread's entry, made on its first use and dropped (its decoder ended) when
    // the thread ends.
    LoadingThread& this_thread();

  private:
    void thread_ended(std::thread::id id) noexcept;

    mutable std::mutex mutex_;
    std::vector<std::string> command_;
    limits::Overrides limits_;
    unsigned generation_ = 0;
    DecoderFamily family_;  // before the threads: their decoders leave it before it goes
    LimitMemo memo_;
    std::mutex threads_mutex_;
    std::map<std::thread::id, std::unique_ptr<LoadingThread>> threads_;
    const unsigned serial_;  // tells this service from an earlier one at the same address
};

}  // namespace lumaro
