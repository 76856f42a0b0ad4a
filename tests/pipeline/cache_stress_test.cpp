// Three threads load, store, look up and clear at once, as the UI thread and the two
// workers do. Meant for the tsan preset; elsewhere it still checks the capacity bound.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pipeline/image_loader.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace lumaro {
namespace {

TEST(CacheStress, ThreeThreadsShareTheCache) {
    RenderCache cache(12);
    const std::vector<std::filesystem::path> files{
        test::fixture("sample.png"), test::fixture("sample.jpg"), test::fixture("sample.webp"),
        test::fixture("truncated.png"), test::fixture("no_such_file.png")};
    std::atomic<bool> over_capacity{false};

    std::atomic<int> finished{0};
    auto work = [&](int seed) {
        for (int i = 0; i < 300; ++i) {
            const int n = (i * 7 + seed) % 40;
            const auto& file = files[static_cast<std::size_t>(n) % files.size()];
            const CacheKey key{file, 16 + n % 8, 16};
            switch ((i + seed) % 5) {
                case 0: load_and_resample(cache, file, key.container_w, key.container_h); break;
                case 1: (void)cache.look_up(key); break;
                case 2: (void)cache.contains(key); break;
                case 3: if (i % 50 == 0) cache.clear(); break;
                default: {
                    auto p = std::make_shared<ImagePayload>();
                    cache.store({"/synthetic/" + std::to_string(n), 1, 1}, p);
                }
            }
            if (cache.size() > 12) over_capacity = true;
        }
        ++finished;
    };

    std::thread a(work, 0), b(work, 1), c(work, 2);
    // A thread stuck on the cache's lock cannot be joined, nor left behind with this test's
    // objects: the process ends, saying why.
    if (!test::wait_until([&] { return finished == 3; }, std::chrono::minutes(2))) {
        std::fprintf(stderr, "CacheStress: %d of 3 threads finished within 2 minutes\n", finished.load());
        std::fflush(stderr);
        std::_Exit(1);
    }
    a.join();
    b.join();
    c.join();
    EXPECT_FALSE(over_capacity);
    EXPECT_LE(cache.size(), 12u);
}

}  // namespace
}  // namespace lumaro
