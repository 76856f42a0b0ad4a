// Rows in flight are bounded by bytes: a picture a million pixels wide and one high, 4 KB of
// PNG, once made the row pipe take 201 MB (three blocks of sixteen such rows) on two threads.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <span>
#include <string>

#include "decoder/decoding_library.h"
#include "decoder/made_pictures.h"
#include "decoder/row_readers.h"

namespace lumaro {
namespace {

// The process's private writable memory, as the kernel counts it against RLIMIT_DATA.
rlim_t data_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmData:")) {
            return static_cast<rlim_t>(std::strtoull(line.c_str() + 7, nullptr, 10)) * 1024;
        }
    }
    return 0;
}

// Run in a child of its own under a ceiling on what it may allocate from now on: every
// allocation counts whether or not it is touched, the reader's own row and the second
// thread's stack included.
TEST(WideRows, AMillionPixelsByOneCostLessThan32MB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep what is freed";
#endif
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const test::Bytes png = test::encoded(
        vips::VImage::black(1'000'000, 1, vips::VImage::option()->set("bands", 4)).cast(VIPS_FORMAT_UCHAR), ".png");
    ASSERT_LT(png.size(), std::size_t{16} << 10);
    const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
    const auto fit_under_ceiling = [&file](int threads) {
        decoder::set_decoding_threads(threads);
        const rlim_t ceiling = data_bytes() + (rlim_t{32} << 20);
        const rlimit limit{ceiling, ceiling};
        if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(2);
        const auto fitted = decoder::fit_png_by_rows(file, -1, 800, 550);
        _exit(fitted && fitted->picture.width() == 800 ? 0 : 1);
    };
    for (const int threads : {1, 2}) {
        EXPECT_EXIT(fit_under_ceiling(threads), testing::ExitedWithCode(0), "") << threads << " threads";
    }
}

}  // namespace
}  // namespace lumaro
