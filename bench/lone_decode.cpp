// The floor of a step in the window: the decoder's own code fitting one file into the box, in
// a process that does nothing else, warm. Each file is opened and mapped as the decoder
// process does it, decoded once to warm up, then timed. Usage:
//     lone_decode [--threads N] BOX_W BOX_H REPEATS FILE...
// The threads one picture may use are by default those of the window's decoder on this machine
// (two where it has two processors), so that the floor does the same work the same way; with
// --threads 1 it is the floor of a single-threaded decode.
// Prints one line per file: its path and the median wall-clock time in milliseconds.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include <cstring>

#include "decoder/decoding_library.h"
#include "decoder/picture_decoder.h"
#include "pipeline/limit_policy.h"

namespace {

double now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// As the decoder serves a request: formats that stream read through the descriptor, the
// others from a mapping populated in one go.
void fit(const char* path, int box_w, int box_h) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path);
        std::exit(1);
    }
    struct stat info {};
    fstat(fd, &info);
    const auto size = static_cast<std::size_t>(info.st_size);
    std::uint8_t head[16] = {};
    const bool streams =
        pread(fd, head, sizeof head, 0) > 0 && lumaro::streams_from_descriptor(head);
    void* mapped =
        mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (streams ? 0 : MAP_POPULATE), fd, 0);
    if (mapped == MAP_FAILED) {
        std::perror(path);
        std::exit(1);
    }
    const auto fitted =
        lumaro::fit_picture({static_cast<const std::uint8_t*>(mapped), size}, fd, box_w, box_h);
    munmap(mapped, size);
    close(fd);
    if (fitted.picture.width() <= 0) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    int threads = lumaro::limits::picture_threads(lumaro::DecodePriority::window);
    if (argc > 2 && std::strcmp(argv[1], "--threads") == 0) {
        threads = std::max(1, std::atoi(argv[2]));
        argv += 2;
        argc -= 2;
    }
    if (argc < 5) {
        std::fprintf(stderr, "usage: lone_decode [--threads N] BOX_W BOX_H REPEATS FILE...\n");
        return 2;
    }
    const int box_w = std::atoi(argv[1]);
    const int box_h = std::atoi(argv[2]);
    const int repeats = std::max(1, std::atoi(argv[3]));
    lumaro::decoder::start_decoding_library();
    lumaro::decoder::set_decoding_threads(threads);
    for (int i = 4; i < argc; ++i) try {
            fit(argv[i], box_w, box_h);  // warm: the library's first use of a reader costs extra
            std::vector<double> times;
            for (int r = 0; r < repeats; ++r) {
                const double start = now_ms();
                fit(argv[i], box_w, box_h);
                times.push_back(now_ms() - start);
            }
            std::sort(times.begin(), times.end());
            std::printf("%s\t%.1f\n", argv[i], times[times.size() / 2]);
            std::fflush(stdout);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", argv[i], e.what());
            return 1;
        }
    return 0;
}
