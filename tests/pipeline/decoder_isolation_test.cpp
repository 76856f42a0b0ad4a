// The decoder runs in processes of its own: what a hostile file, or a decoder that has been
// taken over, does ends there.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <vips/vips8>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "pipeline/decoder_client.h"
#include "pipeline/image_library.h"
#include "pipeline/image_loader.h"
#include "pipeline/worker_pool.h"
#include "support/slow_png.h"
#include "support/temp_folder.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using test::fixture;

LoadResult load(const std::filesystem::path& file) {
    RenderCache cache(12);
    return load_and_resample(cache, file, 800, 550);
}

// Restores the real limits however the test ends.
class Limits {
public:
    explicit Limits(DecoderLimits limits) : saved_(decoder_limits()) { set_decoder_limits(limits); }
    ~Limits() { set_decoder_limits(saved_); }

private:
    DecoderLimits saved_;
};

// The decoder processes this process has started.
std::vector<pid_t> decoders(pid_t of = getpid()) {
    std::vector<pid_t> pids;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(of) / "task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid; children >> pid;) pids.push_back(pid);
    }
    return pids;
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    return text.substr(text.rfind(')') + 2, 1) == "Z";
}

// A run-length coded grey TGA that declares w x h pixels of one value: a few bytes per 128
// pixels, all of which a full decode must hold at once.
std::filesystem::path tga_bomb(const test::TempFolder& folder, int w, int h) {
    std::vector<unsigned char> file(18, 0);
    file[2] = 11;  // run-length coded grey
    file[12] = static_cast<unsigned char>(w & 0xff), file[13] = static_cast<unsigned char>(w >> 8);
    file[14] = static_cast<unsigned char>(h & 0xff), file[15] = static_cast<unsigned char>(h >> 8);
    file[16] = 8, file[17] = 0x20;
    const std::size_t runs = (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) + 127) / 128;
    file.reserve(18 + 2 * runs);
    for (std::size_t i = 0; i < runs; ++i) {
        file.push_back(0xff);  // a run of 128
        file.push_back(0x80);
    }
    const auto path = folder.path() / "bomb.tga";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return path;
}

TEST(DecoderIsolation, ADecoderKilledMidPictureIsAFailureInPlainWords) {
    const test::TempFolder folder;
    const auto slow = test::write_slow_png(folder.path() / "slow.png");
    auto hung = std::async(std::launch::async, [&] { return load(slow); });
    std::this_thread::sleep_for(300ms);
    for (pid_t pid : decoders()) kill(pid, SIGSEGV);
    const LoadResult result = hung.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error, "The decoder stopped unexpectedly (signal 11: Segmentation fault)");
    EXPECT_TRUE(load(fixture("sample.png")).ok());
}

// A decoder that dies of a fault of its own, by the two signals that library bugs raise.
TEST(DecoderIsolation, ACrashIsAFailureInPlainWordsAndTheNextPictureLoads) {
    const test::TempFolder folder;
    const auto slow = test::write_slow_png(folder.path() / "slow.png");
    const struct {
        int signal;
        const char* message;
    } cases[] = {
        {SIGSEGV, "The decoder stopped unexpectedly (signal 11: Segmentation fault)"},
        {SIGABRT, "The decoder stopped unexpectedly (signal 6: Aborted)"},
    };
    for (const auto& c : cases) {
        auto crashing = std::async(std::launch::async, [&] { return load(slow); });
        std::this_thread::sleep_for(300ms);
        for (pid_t pid : decoders()) kill(pid, c.signal);
        const LoadResult crashed = crashing.get();
        ASSERT_FALSE(crashed.ok()) << c.message;
        EXPECT_EQ(crashed.error, c.message);
        EXPECT_TRUE(load(fixture("sample.png")).ok()) << "after " << c.message;
    }
}

TEST(DecoderIsolation, AFileTheLibraryCannotReadKeepsItsDecoder) {
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    const auto before = decoders();
    EXPECT_FALSE(load(fixture("truncated.png")).ok());
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    EXPECT_EQ(decoders(), before);  // no process started for a picture that was only damaged
}

TEST(DecoderIsolation, AFileThatKeepsTheDecoderBusyIsStoppedByItsProcessorTime) {
    test::TempFolder folder;
    const auto hang = test::write_slow_png(folder.path() / "slow.png");
    {
        Limits short_time({1s, 60s, decoder_limits().memory_bytes});
        const LoadResult hung = load(hang);
        ASSERT_FALSE(hung.ok());
        EXPECT_EQ(hung.error, "The decoder needed more than 1 second of processor time and was stopped");
        // Unchanged, it is not decoded again: the window would only be held as long once more.
        const auto before = decoders();
        EXPECT_EQ(load(hang).error, hung.error);
        EXPECT_EQ(decoders(), before);
        // Changed, it is.
        std::filesystem::last_write_time(hang, std::filesystem::file_time_type::clock::now() - 1h);
        auto again = std::async(std::launch::async, [&] { return load(hang); });
        ASSERT_EQ(again.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(again.get().error, hung.error);
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
}

TEST(DecoderIsolation, ADecoderThatNeitherWorksNorAnswersIsStoppedByTheWallClock) {
    set_decoder_command({LUMARO_FAKE_DECODER_PATH, "silent"});
    {
        Limits short_wait({60s, 1s, decoder_limits().memory_bytes});
        EXPECT_EQ(load(fixture("sample.png")).error, "The decoder took longer than 1 second and was stopped");
    }
    set_decoder_command({});
    EXPECT_TRUE(load(fixture("sample.png")).ok());
}

TEST(DecoderIsolation, ABombIsStoppedByTheMemoryItUses) {
    // 900 MB of pixels from a 14 MB file, against a limit below that. (Under the real limit
    // the decoder may use more than this reader can even be asked for.)
    test::TempFolder folder;
    const auto bomb = tga_bomb(folder, 30000, 30000);
    {
        Limits small_memory({decoder_limits().processor_time, decoder_limits().wall_time,
                             std::size_t{512} << 20});
        const LoadResult result = load(bomb);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error, "The decoder needed more than 512 MB of memory and was stopped");
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
}

TEST(DecoderIsolation, AFileLargerThanTheMemoryLimitLoadsWhenItsDecodeIsSmall) {
    // 192 MB of pixels streamed through a decode that holds a few rows at a time: the limit
    // counts what the decoder uses, not the file it reads nor what it only reserves.
    start_image_library();
    test::TempFolder folder;
    const auto file = folder.path() / "large.tif";
    vips::VImage::black(8000, 8000, vips::VImage::option()->set("bands", 3))
        .cast(VIPS_FORMAT_UCHAR)
        .tiffsave(file.c_str());
    Limits small_memory({decoder_limits().processor_time, decoder_limits().wall_time,
                         std::size_t{128} << 20});
    const LoadResult result = load(file);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.payload->orig_w, 8000);
    EXPECT_EQ(result.payload->display_img.width(), 550);
}

// A decoder taken over by a hostile file may answer anything. Each answer is refused with a
// plain message, leaves no descriptor open in the viewer and no decoder behind, and the next
// picture gets a decoder of its own.
TEST(DecoderIsolation, MaliciousRepliesAreRefusedCleanly) {
    const struct {
        const char* mode;
        const char* message;
    } cases[] = {
        {"linger", "The decoder stopped unexpectedly (signal 9: Killed)"},
        {"two-descriptors", "The decoder gave a malformed reply"},
        {"oversized",
         "The decoder handed back a picture of 16000 x 16000 pixels for a box of 800 x 550; it was refused"},
        {"contradicting",
         "The decoder handed back a picture of 800 x 550 pixels for a box of 800 x 550; it was refused"},
        {"short-memfd", "The decoder handed back unusable pixels"},
        {"unsealed", "The decoder handed back unusable pixels"},
        {"unknown-status", "The decoder gave an unknown reply"},
    };
    EXPECT_TRUE(load(fixture("sample.png")).ok());  // the real decoder and the library are up
    const std::size_t descriptors = open_descriptors();
    for (const auto& c : cases) {
        set_decoder_command({LUMARO_FAKE_DECODER_PATH, c.mode});
        for (int round = 0; round < 3; ++round) {
            auto loading = std::async(std::launch::async, [] { return load(fixture("sample.png")); });
            ASSERT_EQ(loading.wait_for(60s), std::future_status::ready) << c.mode;
            const LoadResult result = loading.get();
            ASSERT_FALSE(result.ok()) << c.mode;
            EXPECT_EQ(result.error, c.message) << c.mode;
        }
        EXPECT_EQ(open_descriptors(), descriptors) << c.mode;
    }
    set_decoder_command({});
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    EXPECT_EQ(decoders().size(), 1u);  // this thread's real one; every fake is reaped
}

TEST(DecoderIsolation, DecodersDoNotOutliveAViewerKilledOutright) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The viewer stand-in is a child of this test, which it tells its decoder's number.
    const auto report = [](pid_t test) {
        return std::filesystem::temp_directory_path() / ("lumaro-orphan-" + std::to_string(test));
    };
    EXPECT_EXIT(
        {
            const test::TempFolder own;
            const auto slow = test::write_slow_png(own.path() / "slow.png");
            std::thread([slow] { load(slow); }).detach();
            while (decoders().empty()) std::this_thread::sleep_for(10ms);
            std::ofstream(report(getppid())) << decoders().front();
            raise(SIGKILL);
        },
        testing::KilledBySignal(SIGKILL), "");
    pid_t decoder = 0;
    std::ifstream(report(getpid())) >> decoder;
    std::filesystem::remove(report(getpid()));
    ASSERT_GT(decoder, 0);
    for (int i = 0; i < 500 && !ended(decoder); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended(decoder)) << "decoder " << decoder << " is still running";
    if (!ended(decoder)) kill(decoder, SIGKILL);
}

// The state letter of a process: R running, S sleeping, T stopped...
char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    return text.empty() ? '?' : text[text.rfind(')') + 2];
}

TEST(DecoderIsolation, BackgroundDecodersWaitWhileTheWindowsDecoderWorks) {
    test::TempFolder folder;
    const auto background_file = test::write_slow_png(folder.path() / "background.png");
    const auto window_file = test::write_slow_png(folder.path() / "window.png");
    Limits limits({2s, 600s, decoder_limits().memory_bytes});
    const std::vector<pid_t> before = decoders();

    auto background = std::async(std::launch::async, [&] {
        set_thread_decode_priority(DecodePriority::background);
        return load(background_file);
    });
    pid_t worker = 0;
    while (worker == 0) {
        for (pid_t pid : decoders()) {
            if (std::find(before.begin(), before.end(), pid) == before.end()) worker = pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    auto window = std::async(std::launch::async, [&] { return load(window_file); });
    std::vector<char> seen;
    while (window.wait_for(20ms) != std::future_status::ready) seen.push_back(state_of(worker));
    EXPECT_NE(std::find(seen.begin(), seen.end(), 'T'), seen.end()) << "never paused";
    EXPECT_FALSE(window.get().ok());
    // Resumed afterwards: it goes on to its own end.
    ASSERT_EQ(background.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(background.get().error, "The decoder needed more than 2 seconds of processor time and was stopped");
}

TEST(DecoderIsolation, StoppingTheDecodersReleasesWorkersAtOnce) {
    // Limits far beyond the test's patience: only stopping the decoders can end these loads.
    Limits patient({600s, 600s, decoder_limits().memory_bytes});
    const test::TempFolder folder;
    const auto slow = test::write_slow_png(folder.path() / "slow.png");
    const std::size_t others = decoders().size();
    std::vector<std::future<LoadResult>> loads;
    {
        WorkerPool pool(2);
        for (int i = 0; i < 2; ++i) {
            auto task = std::make_shared<std::packaged_task<LoadResult()>>([&] { return load(slow); });
            loads.push_back(task->get_future());
            pool.submit([task] { (*task)(); });
        }
        while (decoders().size() < others + 2) std::this_thread::sleep_for(10ms);
        stop_all_decoders();
        for (auto& l : loads) ASSERT_EQ(l.wait_for(60s), std::future_status::ready);
    }
    allow_decoders_again();
    for (auto& l : loads) {
        const LoadResult result = l.get();
        ASSERT_FALSE(result.ok());
        // Killed while it worked, or before the request reached it (then no other starts).
        EXPECT_TRUE(result.error == "The decoder stopped unexpectedly (signal 9: Killed)" ||
                    result.error == "The viewer is closing")
            << result.error;
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
}

}  // namespace
}  // namespace lumaro
