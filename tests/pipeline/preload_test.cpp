/*
 * Checks which neighbours of the shown picture are loaded ahead, and in what order they reach the
 * cache. Showing a picture stores it at once and submits a task for each neighbour whose key is
 * absent; the test executor holds those tasks until run_all. Tests therefore read
 * executor->submitted for what was queued and cached_names, after run_all, for what was stored.
 * The counter keeps adding up, so it is set to 0 before each step that is measured.
 */
#include "pipeline/preload.h"

#include "support/viewer_harness.h"

namespace lumaro::test {
namespace {

// The order is next, previous, next but one, each modulo the total. For 5 pictures at index 4 that
// is (4 + 1) % 5 = 0, then 3, then (4 + 2) % 5 = 1.
TEST(PreloadIndices, WrapAtBothEndsAndKeepDuplicates) {
    using Idx = std::array<std::size_t, 3>;
    const struct {
        std::size_t total, current;
        Idx indices;
    } cases[] = {
        {1, 0, {0, 0, 0}}, {2, 0, {1, 1, 0}}, {2, 1, {0, 0, 1}}, {3, 0, {1, 2, 2}},
        {3, 1, {2, 0, 0}}, {3, 2, {0, 1, 1}}, {4, 0, {1, 3, 2}}, {5, 4, {0, 3, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preload_indices(c.current, c.total), c.indices) << c.total << "/" << c.current;
    }
}

class Preload : public ViewerTest {
protected:
    // Names 0.png, 1.png, ...; `broken` ones are damaged.
    void open_pictures(int count, std::set<int> broken = {}) {
        for (int i = 0; i < count; ++i) {
            folder.add(broken.contains(i) ? "truncated.png" : "sample.png",
                       std::to_string(i) + ".png");
        }
        open(folder.path());
    }
    std::vector<std::string> cached_names() const {
        std::vector<std::string> names;
        for (const auto& k : viewer->image_cache.keys_in_order()) {
            names.push_back(k.filepath.filename().native());
        }
        return names;
    }
    TempFolder folder;
};

TEST_F(Preload, QueuesNextPreviousAndNextButOne) {
    open_pictures(4);
    EXPECT_EQ(executor->submitted, 3);
    executor->run_all();
    EXPECT_EQ(cached_names(), (std::vector<std::string>{"0.png", "1.png", "3.png", "2.png"}));
}

// Only the cache is consulted before queueing, not the tasks still waiting. Two pictures at index
// 0 give {1, 1, 0}: 1 is absent both times and is queued twice, while 0 is already shown and
// cached. Three give {1, 2, 2}, so three tasks.
TEST_F(Preload, ShortListsQueueDuplicatesWhileAbsent) {
    const struct {
        int count, submitted;
        std::vector<std::string> cached;
    } cases[] = {
        {1, 0, {"0.png"}},
        {2, 2, {"0.png", "1.png"}},  // the other picture twice; its second task finds it
        {3, 3, {"0.png", "1.png", "2.png"}},
    };
    for (const auto& c : cases) {
        TempFolder fresh;
        for (int i = 0; i < c.count; ++i) fresh.add("sample.png", std::to_string(i) + ".png");
        executor->submitted = 0;
        open(fresh.path());
        EXPECT_EQ(executor->submitted, c.submitted) << c.count;
        executor->run_all();
        EXPECT_EQ(cached_names(), c.cached) << c.count;
    }
}

TEST_F(Preload, TheLastPictureWrapsToTheFirstAndSecond) {
    open_pictures(4);
    executor->run_all();
    viewer->image_cache.clear();
    viewer->current_index = 3;
    viewer->update_view();
    executor->run_all();
    EXPECT_EQ(cached_names(), (std::vector<std::string>{"3.png", "0.png", "2.png", "1.png"}));
}

TEST_F(Preload, PresentKeysAreNotQueued) {
    open_pictures(5);
    executor->run_all();
    executor->submitted = 0;
    // The first round cached 0, 1, 4 and 2.
    viewer->show_next();  // 2 and 0 are cached already; only 3 is new
    EXPECT_EQ(executor->submitted, 1);
}

TEST_F(Preload, BrokenNeighboursAreQueuedAgainAndAFailedDisplayQueuesNothing) {
    open_pictures(3, {1});
    executor->run_all();
    EXPECT_EQ(viewer->image_cache.size(), 2u);  // 0 and 2; never 1
    executor->submitted = 0;
    viewer->update_view();
    EXPECT_EQ(executor->submitted, 1);  // 1 again
    executor->run_all();

    executor->submitted = 0;
    viewer->show_next();  // shows the broken one
    EXPECT_EQ(executor->submitted, 0);
}

// The box is part of the cache key, so records made for the old label size no longer match. The
// three tasks are for 1, 2 and 2 again.
TEST_F(Preload, ANewSizeQueuesTheNeighboursAgain) {
    open_pictures(3);
    executor->run_all();
    executor->submitted = 0;
    viewer->image_label->setFixedSize(300, 200);
    QApplication::processEvents();
    viewer->update_view();
    EXPECT_EQ(executor->submitted, 3);
}

// The second folder starts with an empty cache and its single picture queues nothing, so 1.png and
// 2.png can only come from tasks submitted for the first folder.
TEST_F(Preload, TasksOfAnOldFolderStillLandInTheNewCache) {
    open_pictures(3);
    TempFolder other;
    other.add("sample.png", "x.png");
    open(other.path());
    executor->run_all();
    EXPECT_EQ(cached_names(), (std::vector<std::string>{"x.png", "1.png", "2.png"}));
}

}  // namespace
}  // namespace lumaro::test
