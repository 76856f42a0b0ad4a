// The decoder runs in processes of its own: what a hostile file does to it ends there.

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <future>
#include <thread>
#include <vector>
#include <cstdio>
#include <fstream>
#include <memory>

#include "pipeline/decoder_client.h"
#include "pipeline/image_loader.h"
#include "support/slow_png.h"
#include "support/temp_folder.h"

namespace lumaro {
namespace {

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
std::vector<pid_t> decoders() {
    std::vector<pid_t> pids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid; children >> pid;) pids.push_back(pid);
    }
    return pids;
}

TEST(DecoderIsolation, ADecoderKilledMidPictureIsAFailureInPlainWords) {
    const test::TempFolder folder;
    const auto slow = test::write_slow_png(folder.path() / "slow.png");
    auto hung = std::async(std::launch::async, [&] { return load(slow); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (pid_t pid : decoders()) kill(pid, SIGSEGV);
    const LoadResult result = hung.get();
    ASSERT_FALSE(result.ok());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer catches the signal itself, reports, and exits with a status of its own.
    EXPECT_TRUE(result.error.starts_with("The decoder stopped unexpectedly (exit status "))
        << result.error;
#else
    EXPECT_EQ(result.error, "The decoder stopped unexpectedly (signal 11: Segmentation fault)");
#endif
    EXPECT_TRUE(load(fixture("sample.png")).ok());
}

// A decoder that dies of a fault of its own, by the two signals that library bugs raise. (The
// real files that crashed libvips 8.14, JPEG 2000 palette images, now go to OpenJPEG, which
// reads them.) Sanitizers catch these signals themselves.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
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
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (pid_t pid : decoders()) kill(pid, c.signal);
        const LoadResult crashed = crashing.get();
        ASSERT_FALSE(crashed.ok()) << c.message;
        EXPECT_EQ(crashed.error, c.message);
        EXPECT_TRUE(load(fixture("sample.png")).ok()) << "after " << c.message;
    }
}
#endif

TEST(DecoderIsolation, AHangIsStoppedAtTheTimeLimit) {
    const test::TempFolder folder;
    const auto slow = test::write_slow_png(folder.path() / "slow.png");
    {
        Limits short_time({std::chrono::milliseconds(1000), decoder_limits().memory_bytes});
        const LoadResult hung = load(slow);
        ASSERT_FALSE(hung.ok());
        EXPECT_EQ(hung.error, "The decoder took longer than 1 second and was stopped");
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(DecoderIsolation, AnAllocationBeyondTheMemoryLimitIsStopped) {
    // A PCX header asking for 16000 x 16000 RGB (768 MB), and no data behind it.
    test::TempFolder folder;
    std::array<char, 128> header{};
    header[0] = 0x0A, header[1] = 5, header[2] = 1, header[3] = 8, header[65] = 3;
    header[8] = static_cast<char>(15999 & 0xff), header[9] = static_cast<char>(15999 >> 8);
    header[10] = static_cast<char>(15999 & 0xff), header[11] = static_cast<char>(15999 >> 8);
    header[66] = static_cast<char>(16000 & 0xff), header[67] = static_cast<char>(16000 >> 8);
    const auto file = folder.path() / "huge.pcx";
    std::ofstream(file, std::ios::binary).write(header.data(), header.size());

    {
        Limits small_memory({decoder_limits().time, std::size_t{512} << 20});
        const LoadResult result = load(file);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error, "The decoder needed more than 512 MB of memory and was stopped");
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
}
#endif

TEST(DecoderSandbox, TheDecoderReadsOnlyWhatItIsHanded) {
    const std::string command = std::string(LUMARO_DECODER_PATH) + " --check-sandbox " +
                                fixture("sample.png").string() + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
    EXPECT_EQ(output,
              "read system files: allowed\n"
              "read other files: denied\n"
              "create files: denied\n"
              "open network sockets: denied\n"
              "start processes: denied\n");
}

}  // namespace
}  // namespace lumaro
