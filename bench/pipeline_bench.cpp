// Time of one load into the box, per format; the JPEG decode floor; the cost of a cache hit.
// Run through bench/run.sh, which puts these beside Pillow's figures for the same files.

#include <benchmark/benchmark.h>
#include <vips/vips8>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "corpus.h"
#include "decoder/decoding_library.h"
#include "decoder/picture_decoder.h"
#include "pipeline/image_loader.h"
#include "pipeline/limit_policy.h"

namespace {

using namespace lumaro;

void load_into_box(benchmark::State& state, std::filesystem::path file) {
    for (auto _ : state) {
        RenderCache cache(12);  // empty each time: every iteration decodes
        // Not const: Google Benchmark 1.9 (Debian 13) deprecates DoNotOptimize on a const object.
        LoadResult result = load_and_resample(cache, file, bench::kBoxW, bench::kBoxH);
        if (!result.ok()) state.SkipWithError(result.error.c_str());
        benchmark::DoNotOptimize(result.payload);
    }
}

// The same decode and fit without the decoder process: libvips (or our readers) in this
// process, on the file opened and mapped afresh each time, as the decoder does it, with
// `threads` for the picture. What isolation costs is the difference from a load, taken against
// the window's decoder's own threads (what the load gets); one thread gives the floor of a
// single-threaded decode beside it.
void in_process(benchmark::State& state, std::filesystem::path file, int threads) {
    const int before = vips_concurrency_get();
    decoder::set_decoding_threads(threads);
    for (auto _ : state) {
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        fstat(fd, &info);
        const auto size = static_cast<std::size_t>(info.st_size);
        // As the decoder serves a request: the formats that stream read through the
        // descriptor, the others from a mapping populated in one go.
        std::uint8_t head[16] = {};
        const bool streams = pread(fd, head, sizeof head, 0) > 0 && streams_from_descriptor(head);
        void* bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (streams ? 0 : MAP_POPULATE), fd, 0);
        benchmark::DoNotOptimize(
            fit_picture({static_cast<const std::uint8_t*>(bytes), size}, fd, bench::kBoxW, bench::kBoxH)
                .picture.copy_memory());
        munmap(bytes, size);
        close(fd);
    }
    vips_concurrency_set(before);
}

// libjpeg-turbo's own DCT-scaled decode at the scale the loader picks, without resampling.
void jpeg_dct_decode(benchmark::State& state, std::filesystem::path file, int shrink) {
    const int before = vips_concurrency_get();
    decoder::set_decoding_threads(limits::picture_threads(DecodePriority::window));
    for (auto _ : state) {
        vips::VImage image = vips::VImage::jpegload(
            file.c_str(), vips::VImage::option()->set("shrink", shrink)->set(
                              "access", VIPS_ACCESS_SEQUENTIAL));
        benchmark::DoNotOptimize(image.copy_memory());
    }
    vips_concurrency_set(before);
}

void cache_hit(benchmark::State& state, std::filesystem::path file) {
    RenderCache cache(12);
    load_and_resample(cache, file, bench::kBoxW, bench::kBoxH);
    for (auto _ : state) {
        benchmark::DoNotOptimize(load_and_resample(cache, file, bench::kBoxW, bench::kBoxH));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // libvips as the decoder has it: above all, no operation cache, which would otherwise hand
    // the in-process decodes their own earlier result.
    decoder::start_decoding_library();
    const char* dir = std::getenv("LUMARO_BENCH_CORPUS");
    const auto files = bench::make_corpus(dir ? dir : "bench-corpus");
    const int window_threads = limits::picture_threads(DecodePriority::window);

    for (const auto& f : files) {
        benchmark::RegisterBenchmark(("load/" + f.label).c_str(), load_into_box, f.path)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("in-process/" + f.label).c_str(), in_process, f.path, window_threads)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("in-process-1-thread/" + f.label).c_str(), in_process, f.path, 1)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    }
    // 6000 x 4000 into the box: the loader decodes at 1/4 (1500 x 1000), then Lanczos.
    benchmark::RegisterBenchmark("jpeg-dct-decode/JPEG 24 MP", jpeg_dct_decode, files[0].path, 4)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("cache-hit", cache_hit, files[0].path)
        ->Unit(benchmark::kMicrosecond);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
