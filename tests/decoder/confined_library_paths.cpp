// Takes one path of the decoder's libraries that a corpus may never make them take, inside the
// real sandbox: it starts the libraries as the decoder does, confines itself with the loud
// allow-list, runs the path, and prints what the sandbox refused on the way.
//
//   confined_library_paths CASE
//
// Prints "refused: N N ..." (the numbers of the refused system calls, none when empty) and
// "result: ok", or "result: " and what went wrong; exits 0 only when the path worked. A path
// that the sandbox breaks may also end the process (GLib aborts when it cannot make a
// wakeup): the caller sees the signal.

#include <fcntl.h>
#include <glib.h>
#include <iconv.h>
#include <malloc.h>
#include <omp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/times.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "decoder/decoding_library.h"
#include "decoder/sandbox.h"

// After GLib's headers, which use Qt's keyword "signals" as a name.
#include <QThread>
#include <QThreadPool>

namespace {

using Case = std::function<std::string()>;  // empty when the path worked

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A main context owns a wakeup: an eventfd, or a non-blocking pipe when that fails.
std::string glib_wakeup() {
    GMainContext* context = g_main_context_new();
    g_main_context_wakeup(context);
    g_main_context_iteration(context, FALSE);
    g_main_context_unref(context);
    return {};
}

// A shared pool, as GLib's other users make them: its first pool captures the creator's
// scheduling (GLib 2.74), its idle threads wait with a timeout.
std::string glib_thread_pool() {
    static std::atomic<int> done{0};
    GError* error = nullptr;
    GThreadPool* pool =
        g_thread_pool_new([](gpointer, gpointer) { ++done; }, nullptr, 2, FALSE, &error);
    if (pool == nullptr) return error->message;
    g_thread_pool_set_max_idle_time(10);
    for (int i = 0; i < 8; ++i) g_thread_pool_push(pool, GINT_TO_POINTER(i + 1), nullptr);
    g_thread_pool_free(pool, FALSE, TRUE);
    return done == 8 ? std::string()
                     : "the pool ran " + std::to_string(done.load()) + " of 8 tasks";
}

// Qt's pool threads each make an event dispatcher, and with it a GLib main context.
std::string qt_thread_pool() {
    QThreadPool pool;
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) pool.start([&done] { ++done; });
    pool.waitForDone();
    return done == 4 ? std::string()
                     : "the pool ran " + std::to_string(done.load()) + " of 4 tasks";
}

// ImageMagick's OpenMP: a team of libgomp threads that wait on futexes between regions.
std::string openmp_team() {
    double sum = 0;
    for (int round = 0; round < 3; ++round) {
#pragma omp parallel for reduction(+ : sum) num_threads(4)
        for (int i = 0; i < 100000; ++i) sum += std::sqrt(static_cast<double>(i));
    }
    return sum > 0 ? std::string() : "no sum";
}

// glibc's threads: clone3 first, then clone.
std::string plain_threads() {
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) threads.emplace_back([&done] { ++done; });
    for (auto& thread : threads) thread.join();
    return done == 4 ? std::string() : "threads did not run";
}

// Waits that the viewer interrupts by pausing the decoder (SIGSTOP, then SIGCONT) go on
// through restart_syscall. The caller pauses this process once "waiting" is printed.
std::string paused_waits() {
    GMutex mutex;
    GCond cond;
    g_mutex_init(&mutex);
    g_cond_init(&cond);
    std::string cond_result;
    std::thread waiter([&] {
        g_mutex_lock(&mutex);
        const gint64 until = g_get_monotonic_time() + 3 * G_TIME_SPAN_SECOND;
        while (g_get_monotonic_time() < until) g_cond_wait_until(&cond, &mutex, until);
        g_mutex_unlock(&mutex);
    });
    std::printf("waiting\n");
    std::fflush(stdout);
    timespec rest{3, 0};
    const int slept = nanosleep(&rest, &rest);
    const int sleep_errno = errno;
    waiter.join();
    if (slept != 0) {
        errno = sleep_errno;
        return errno_text("nanosleep");
    }
    return {};
}

// A character set whose converter is a module of its own, loaded on first use.
std::string iconv_module() {
    const iconv_t conversion = iconv_open("UTF-8", "CP1252");
    if (conversion == reinterpret_cast<iconv_t>(-1)) return errno_text("iconv_open CP1252");
    char in[] = "\x80", out[8] = {};
    char* from = in;
    char* to = out;
    std::size_t in_left = 1, out_left = sizeof out;
    const std::size_t converted = iconv(conversion, &from, &in_left, &to, &out_left);
    iconv_close(conversion);
    return converted == static_cast<std::size_t>(-1) ? errno_text("iconv") : std::string();
}

// How many processors: glibc reads /sys, then asks sched_getaffinity; GLib and Qt ask too.
std::string processors() {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 1) return "sysconf found no processor";
    if (g_get_num_processors() < 1) return "GLib found no processor";
    if (QThread::idealThreadCount() < 1) return "Qt found no processor";
    return {};
}

// Clocks, processor time, random numbers and the local time.
std::string time_and_randomness() {
    timespec now{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return errno_text("processor clock");
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return errno_text("thread clock");
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &now) != 0) return errno_text("raw clock");
    tms used{};
    if (times(&used) == static_cast<clock_t>(-1)) return errno_text("times");
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0 || getrusage(RUSAGE_THREAD, &usage) != 0) {
        return errno_text("getrusage");
    }
    unsigned char random[16];
    if (getentropy(random, sizeof random) != 0) return errno_text("getentropy");
    g_random_int();
    const std::time_t seconds = std::time(nullptr);
    if (std::localtime(&seconds) == nullptr) return "no local time";
    return {};
}

// abort(), raise() and pthread_kill() signal the process itself.
std::string signals_to_itself() {
    static volatile sig_atomic_t caught = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { caught = caught + 1; };
    sigaction(SIGUSR1, &action, nullptr);
    if (raise(SIGUSR1) != 0) return errno_text("raise");
    std::thread other([] {});
    if (pthread_kill(other.native_handle(), 0) != 0 && errno != ESRCH) {
        other.join();
        return "pthread_kill";
    }
    other.join();
    return caught == 1 ? std::string() : "the signal did not arrive";
}

// The allocator growing, shrinking and giving memory back; the answer's memory file, which
// the viewer makes and hands over, mapped and written.
int answer_memory = -1;

std::string memory() {
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i) blocks.push_back(std::malloc(std::size_t{1} << 20));
    void* grown = std::realloc(blocks.back(), std::size_t{64} << 20);
    if (grown == nullptr) return "realloc";
    blocks.back() = grown;
    for (void* block : blocks) std::free(block);
    malloc_trim(0);
    void* pixels =
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, answer_memory, 0);
    if (pixels == MAP_FAILED) return errno_text("mapping the answer");
    std::memset(pixels, 0x80, 4096);
    munmap(pixels, 4096);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::map<std::string, Case> cases = {
        {"glib-wakeup", glib_wakeup},
        {"glib-thread-pool", glib_thread_pool},
        {"qt-thread-pool", qt_thread_pool},
        {"openmp-team", openmp_team},
        {"plain-threads", plain_threads},
        {"paused-waits", paused_waits},
        {"iconv-module", iconv_module},
        {"processors", processors},
        {"time-and-randomness", time_and_randomness},
        {"signals-to-itself", signals_to_itself},
        {"memory", memory},
    };
    const auto chosen = argc == 2 ? cases.find(argv[1]) : cases.end();
    if (chosen == cases.end()) {
        std::fprintf(stderr, "usage: confined_library_paths CASE; cases:");
        for (const auto& [name, run] : cases) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    lumaro::decoder::start_decoding_library();
    answer_memory = memfd_create("answer", MFD_CLOEXEC);
    if (answer_memory < 0 || ftruncate(answer_memory, 4096) != 0) return 1;
    const lumaro::Confinement confinement =
        lumaro::confine_decoder(std::size_t{64} << 30, lumaro::RefusedCalls::loud);
    if (!confinement.seccomp) {
        std::printf("result: not confined\n");
        return 1;
    }
    const std::string problem = chosen->second();
    std::printf("refused:");
    for (int call : lumaro::take_refused_calls()) std::printf(" %d", call);
    std::printf("\nresult: %s\n", problem.empty() ? "ok" : problem.c_str());
    return problem.empty() ? 0 : 1;
}
