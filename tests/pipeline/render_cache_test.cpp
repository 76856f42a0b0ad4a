/*
 * Pins down the order in which a full cache drops its records and what makes two keys equal. Keys
 * are built from small numbers and no file is read, so numbers can turn the cache's order back
 * into a list of integers. The record's filename serves as a tag that tells an old value from its
 * replacement.
 */
#include "pipeline/render_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaro {
namespace {

CacheKey key(int n, int w = 800, int h = 550) { return {"/p/" + std::to_string(n) + ".png", w, h}; }

PayloadPtr record(const std::string& name) {
    auto p = std::make_shared<ImagePayload>();
    p->filename = name;
    return p;
}

std::vector<int> numbers(const RenderCache& cache) {
    std::vector<int> out;
    for (const auto& k : cache.keys_in_order()) {
        out.push_back(std::stoi(k.filepath.stem().native()));
    }
    return out;
}

// Leaves a cache of twelve exactly full with key 1 the earliest, so the next store has to evict.
void fill(RenderCache& cache) {
    for (int i = 1; i <= 12; ++i) cache.store(key(i), record(std::to_string(i)));
}

TEST(RenderCache, FirstInFirstOutAndLookUpDoesNotRefresh) {
    RenderCache cache(12);
    fill(cache);
    EXPECT_EQ(cache.size(), 12u);
    ASSERT_NE(cache.look_up(key(1)), nullptr);  // a look-up does not save key 1
    cache.store(key(13), record("13"));
    EXPECT_EQ(cache.look_up(key(1)), nullptr);
    EXPECT_FALSE(cache.contains(key(1)));
    EXPECT_EQ(numbers(cache), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
}

// A store into a full cache evicts before it considers whether the key is present. Storing 5 drops
// 1 and then overwrites 5 where it stands, leaving 11 records.
TEST(RenderCache, ReplacingIntoAFullCacheEvictsTheEarliestAnyway) {
    RenderCache cache(12);
    fill(cache);
    cache.store(key(5), record("5 again"));
    EXPECT_EQ(cache.size(), 11u);
    EXPECT_EQ(numbers(cache), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(cache.look_up(key(5))->filename, "5 again");  // replaced in its old place
}

// Here the evicted key is the one being stored: 1 is dropped, is then absent, and goes in at the
// end, so the size stays 12.
TEST(RenderCache, ReplacingTheEarliestKeyMakesItTheNewest) {
    RenderCache cache(12);
    fill(cache);
    cache.store(key(1), record("1 again"));
    EXPECT_EQ(cache.size(), 12u);
    EXPECT_EQ(numbers(cache), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1}));
}

TEST(RenderCache, ReplacingBelowCapacityKeepsThePlace) {
    RenderCache cache(12);
    cache.store(key(1), record("a"));
    cache.store(key(2), record("b"));
    cache.store(key(1), record("c"));
    EXPECT_EQ(numbers(cache), (std::vector<int>{1, 2}));
    EXPECT_EQ(cache.look_up(key(1))->filename, "c");
}

TEST(RenderCache, KeyIsPathAndBothSizes) {
    RenderCache cache(12);
    cache.store(key(1, 800, 550), record("small"));
    cache.store(key(1, 1000, 550), record("wide"));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.look_up(key(1, 800, 550))->filename, "small");
    EXPECT_EQ(cache.look_up(key(1, 1000, 550))->filename, "wide");
    EXPECT_EQ(cache.look_up(key(1, 800, 551)), nullptr);
    EXPECT_EQ(cache.look_up({"/p/1.PNG", 800, 550}), nullptr);  // paths compare exactly
}

TEST(RenderCache, RecordsOutliveEvictionAndClear) {
    RenderCache cache(12);
    cache.store(key(1), record("held"));
    PayloadPtr held = cache.look_up(key(1));
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.look_up(key(1)), nullptr);
    EXPECT_EQ(held->filename, "held");
    // clear must empty the order as well as the records; a leftover entry for key 1 would show up
    // here as {1, 2}.
    cache.store(key(2), record("after clear"));
    EXPECT_EQ(numbers(cache), std::vector<int>{2});
}

}  // namespace
}  // namespace lumaro
