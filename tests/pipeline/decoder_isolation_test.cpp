// The decoder runs in processes of its own: what a hostile file, or a decoder that has been
// taken over, does ends there. A taken-over decoder is played by the fake decoder
// (tests/pipeline/fake_decoder.cpp), which answers and behaves as one might.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "base/proc_files.h"
#include "decoder/sandbox.h"
#include "pipeline/decoder_client.h"
#include "pipeline/decoder_family.h"
#include "pipeline/decoder_service.h"
#include "pipeline/image_loader.h"
#include "pipeline/limit_policy.h"
#include "pipeline/worker_pool.h"
#include "support/slow_png.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"
#include "wire/template_server.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using test::fixture;

LoadResult load(const std::filesystem::path& file) {
    RenderCache cache(12);
    return load_and_resample(cache, file, 800, 550);
}

// The same, on a thread of its own that prepares neighbours.
std::future<LoadResult> load_in_background(const std::filesystem::path& file) {
    return std::async(std::launch::async, [file] {
        set_thread_decode_priority(DecodePriority::background);
        return load(file);
    });
}

// Sets limits for one test and restores the real ones however it ends.
class Limits {
  public:
    explicit Limits(limits::Overrides overrides) : saved_(limits::overrides()) {
        DecoderService::current().set_limits(overrides);
    }
    ~Limits() { DecoderService::current().set_limits(saved_); }

  private:
    limits::Overrides saved_;
};

// Runs the fake decoder in MODE for as long as it lives, then the real one again.
class FakeDecoder {
  public:
    explicit FakeDecoder(const char* mode) {
        DecoderService::current().set_command({LUMARO_FAKE_DECODER_PATH, mode});
    }
    ~FakeDecoder() { DecoderService::current().set_command({LUMARO_DECODER_PATH}); }
};

// The decoder templates this process has started: one for each thread that loads pictures.
std::vector<pid_t> templates(pid_t of = getpid()) {
    std::vector<pid_t> pids;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(of) / "task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid; children >> pid;) pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    return text.substr(text.rfind(')') + 2, 1) == "Z";
}

// A process's name, as the kernel keeps it.
std::string name_of(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The decoders its templates have handed out that have not ended yet, one for each picture
// being decoded: not the one each template keeps ready for the next picture. (One that has
// been ended goes on for a moment while the kernel takes it down, and its template reaps it
// before its next fork.)
std::vector<pid_t> decoders(pid_t of = getpid()) {
    std::vector<pid_t> pids;
    for (pid_t parent : templates(of)) {
        for (pid_t forked : templates(parent)) {
            if (!ended(forked) && name_of(forked) == decoder::kWorkingName) pids.push_back(forked);
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Whether every decoder has ended, waited for as long as the kernel may take.
bool all_decoders_ended() {
    return test::wait_until([] { return decoders().empty(); });
}

// The viewer's lasting descriptors. The family's watch opens /proc files of its decoders for a
// moment at any time, so those are left out of the count: counted, a read that happened to
// overlap one of them made the figures differ by one.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code gone;  // closed since the listing: it was one of those moments
        const auto target = std::filesystem::read_symlink(entry.path(), gone).native();
        if (!gone && !target.starts_with("/proc/")) ++count;
    }
    return count;
}

// What the viewer holds once this thread's template is up: its descriptors, its decoders and its
// own memory. A hostile decoder must change none of it.
struct Footprint {
    bool warm = load(fixture("sample.png")).ok();
    std::size_t descriptors = open_descriptors();
    std::size_t templates = lumaro::templates().size();
    std::size_t memory = proc::usage(getpid()).value_or(proc::Usage{}).own_bytes;

    void expect_unchanged(const char* after) const {
        EXPECT_EQ(open_descriptors(), descriptors) << after;
        EXPECT_EQ(lumaro::templates().size(), templates) << after;
        EXPECT_TRUE(all_decoders_ended()) << after;
        const std::size_t now = proc::usage(getpid()).value_or(proc::Usage{}).own_bytes;
        EXPECT_LT(now, memory + (std::size_t{16} << 20)) << after;
    }
};

// The state letter of a process: R running, S sleeping, T stopped...
char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    return text.empty() ? '?' : text[text.rfind(')') + 2];
}

// Decoders started since `before` was taken.
std::vector<pid_t> new_decoders(const std::vector<pid_t>& before) {
    std::vector<pid_t> added;
    for (pid_t pid : decoders()) {
        if (!std::binary_search(before.begin(), before.end(), pid)) added.push_back(pid);
    }
    return added;
}

// The first decoder started since `before`; 0 (and the test failed) when none starts.
pid_t wait_for_new_decoder(const std::vector<pid_t>& before) {
    std::vector<pid_t> added;
    const bool started = test::wait_until([&] { return !(added = new_decoders(before)).empty(); });
    EXPECT_TRUE(started) << "no decoder was started";
    return started ? added.front() : 0;
}

// A run-length coded grey TGA that declares w x h pixels of one value: a few bytes per 128
// pixels, all of which a full decode must hold at once.
std::filesystem::path tga_bomb(const test::TempFolder& folder, int w, int h,
                               const char* name = "bomb.tga") {
    std::vector<unsigned char> file(18, 0);
    file[2] = 11;  // run-length coded grey
    file[12] = static_cast<unsigned char>(w & 0xff), file[13] = static_cast<unsigned char>(w >> 8);
    file[14] = static_cast<unsigned char>(h & 0xff), file[15] = static_cast<unsigned char>(h >> 8);
    file[16] = 8, file[17] = 0x20;
    const std::size_t runs =
        (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) + 127) / 128;
    file.reserve(18 + 2 * runs);
    for (std::size_t i = 0; i < runs; ++i) {
        file.push_back(0xff);  // a run of 128
        file.push_back(0x80);
    }
    const auto path = folder.path() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    return path;
}

// The highest memory the live decoders held together while `work` ran, sampled often.
template <class Work>
std::size_t peak_family_memory(Work work) {
    std::atomic<bool> done{false};
    std::size_t peak = 0;
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak, DecoderService::current().family().family_use());
            std::this_thread::sleep_for(2ms);
        }
    });
    work();
    done = true;
    sampler.join();
    return peak;
}

TEST(DecoderIsolation, ADecoderKilledMidPictureIsAFailureInPlainWords) {
    const test::TempFolder folder;
    // A decoder that dies of a fault of its own, by the two signals that library bugs raise.
    const struct {
        int signal;
        const char* message;
    } cases[] = {
        {SIGSEGV, "The decoder stopped unexpectedly (signal 11: Segmentation fault)"},
        {SIGABRT, "The decoder stopped unexpectedly (signal 6: Aborted)"},
    };
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    for (const auto& c : cases) {
        const auto slow =
            test::write_slow_png(folder.path() / ("slow-" + std::to_string(c.signal) + ".png"));
        const Footprint before;
        const auto others = decoders();
        auto crashing = std::async(std::launch::async, [&] { return load(slow); });
        const pid_t decoder = wait_for_new_decoder(others);
        ASSERT_GT(decoder, 0);  // never a signal to pid 0, the whole process group
        kill(decoder, c.signal);
        const LoadResult crashed = crashing.get();
        ASSERT_FALSE(crashed.ok()) << c.message;
        EXPECT_EQ(crashed.error, c.message);
        // The decoder that crashed read that file alone: the file is remembered as a limit is,
        // and not decoded again while it stays unchanged.
        EXPECT_EQ(load(slow).error, c.message);
        EXPECT_TRUE(all_decoders_ended());
        EXPECT_TRUE(load(fixture("sample.png")).ok()) << "after " << c.message;
        before.expect_unchanged(c.message);
    }
}

// Every picture has a decoder of its own, forked from the thread's template and ended with its
// answer, whatever the answer: the template is started once.
TEST(DecoderIsolation, EachPictureCostsAForkNotAStart) {
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    const auto before = templates();
    EXPECT_FALSE(load(fixture("truncated.png")).ok());
    EXPECT_TRUE(all_decoders_ended());
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    EXPECT_TRUE(all_decoders_ended());
    EXPECT_EQ(templates(), before);
}

TEST(DecoderIsolation, AFileThatKeepsTheDecoderBusyIsStoppedByItsProcessorTime) {
    test::TempFolder folder;
    const auto hang = test::write_slow_png(folder.path() / "slow.png");
    {
        Limits short_time({.processor_time = 1s});
        const LoadResult hung = load(hang);
        ASSERT_FALSE(hung.ok());
        EXPECT_EQ(hung.error,
                  "The decoder needed more than 1 second of processor time and was stopped");
        // Unchanged, it is not decoded again: the window would only be held as long once more.
        EXPECT_EQ(load(hang).error, hung.error);
        EXPECT_TRUE(all_decoders_ended());
        // Changed, it is.
        std::filesystem::last_write_time(hang, std::filesystem::file_time_type::clock::now() - 1h);
        auto again = std::async(std::launch::async, [&] { return load(hang); });
        ASSERT_EQ(again.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(again.get().error, hung.error);
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
}

// The header's claim earns a large picture processor time in proportion to its size: none
// below the floor's, more for 17,000 x 17,000 pixels, and no more past the ceiling.
TEST(DecoderIsolation, ALargePictureEarnsProcessorTimeByItsSize) {
    EXPECT_EQ(limits::processor_allowance(std::nullopt), limits::processor_allowance(1000));
    EXPECT_GT(limits::processor_allowance(std::uint64_t{17000} * 17000),
              limits::processor_allowance(std::nullopt));
    EXPECT_EQ(limits::processor_allowance(std::uint64_t{1} << 40),
              limits::processor_allowance(std::uint64_t{1} << 41));
}

TEST(DecoderIsolation, ADecoderThatIgnoresItsProcessorLimitIsEnded) {
    const Footprint before;
    {
        FakeDecoder fake("ignore-xcpu");
        Limits short_time({.processor_time = 1s});
        EXPECT_EQ(load(fixture("sample.png")).error,
                  "The decoder needed more than 1 second of processor time and was stopped");
    }
    const LoadResult after = load(fixture("sample.png"));
    EXPECT_TRUE(after.ok()) << after.error;
    before.expect_unchanged("ignore-xcpu");
}

TEST(DecoderIsolation, ADecoderThatNeitherWorksNorAnswersIsStoppedByItsIdleTime) {
    {
        FakeDecoder fake("silent");
        Limits short_wait({.idle_time = 1s});
        EXPECT_EQ(load(fixture("sample.png")).error,
                  "The decoder waited more than 1 second without working and was stopped");
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
}

// 900 MB of pixels from a 14 MB file, against a budget below that: the reader says at the
// header what it would hold, and the picture is refused before anything is allocated.
TEST(DecoderIsolation, ABombIsRefusedAtItsHeaderByTheMemoryItWouldNeed) {
    test::TempFolder folder;
    const auto bomb = tga_bomb(folder, 30000, 30000);
    {
        Limits small_memory({.memory_budget = std::size_t{512} << 20});
        const std::size_t peak = peak_family_memory([&] {
            EXPECT_EQ(load(bomb).error,
                      "The picture would need 859 MB of memory to decode, more than the 512 MB one "
                      "picture may use");
        });
        EXPECT_LT(peak, std::size_t{128} << 20) << "peak " << (peak >> 20) << " MB";
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
}

// A progressive JPEG keeps every coefficient until its last scan: a 1.4 KB file claiming
// 65,500 x 65,500 pixels at full colour resolution would need 24 GB, more than the real
// budget of a machine under 50 GB allows.
TEST(DecoderIsolation, AProgressiveJpegBombIsRefusedByWhatItsCoefficientsWouldNeed) {
    const auto physical =
        static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    if (physical / 2 > 25e9) GTEST_SKIP() << "this machine's budget could hold the bomb";
    test::TempFolder folder;
    const auto bomb = folder.path() / "bomb.jpg";
    {
        VipsBlob* blob =
            vips::VImage::black(64, 64, vips::VImage::option()->set("bands", 3))
                .jpegsave_buffer(vips::VImage::option()
                                     ->set("interlace", true)
                                     ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF));
        std::size_t length = 0;
        const void* data = vips_blob_get(blob, &length);
        std::string bytes(static_cast<const char*>(data), length);
        vips_area_unref(VIPS_AREA(blob));
        const std::size_t frame = bytes.find("\xff\xc2");
        ASSERT_NE(frame, std::string::npos);
        for (std::size_t at : {frame + 5, frame + 7}) {  // 65500 x 65500, libjpeg's largest
            bytes[at] = '\xff';
            bytes[at + 1] = '\xdc';
        }
        std::ofstream(bomb, std::ios::binary) << bytes;
    }
    const std::size_t peak = peak_family_memory([&] {
        const LoadResult result = load(bomb);
        EXPECT_TRUE(result.error.starts_with(
            "The picture would need 24553 MB of memory to decode, more than the "))
            << result.error;
    });
    EXPECT_LT(peak, std::size_t{128} << 20) << "peak " << (peak >> 20) << " MB";
}

// A reader whose header tells nothing of what it takes is ended by the memory it uses.
TEST(DecoderIsolation, ABombIsStoppedByTheMemoryItUses) {
    {
        FakeDecoder fake("allocate-while-working");
        Limits small_memory({.memory_budget = std::size_t{512} << 20});
        const LoadResult result = load(fixture("sample.png"));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error, "The decoder needed more than 512 MB of memory and was stopped");
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
}

// Three bombs in a row: the window's and both neighbours'. The background decoders take a
// quarter of the budget each, the window's the rest, and the family never holds more than the
// budget, with what three decoders, each ready the moment its picture comes, grow in one watch
// interval (a faster machine's memory grew 834 MB against 600 in one), and some room for a
// loaded machine. Without the watch they would take 2.7 GB.
TEST(DecoderIsolation, ThreeBombsInARowStayWithinTheBudget) {
    const std::size_t budget = std::size_t{600} << 20;
    FakeDecoder fake("allocate-while-working");
    Limits small_memory({.memory_budget = budget});
    std::vector<LoadResult> results;
    const std::size_t peak = peak_family_memory([&] {
        auto first = load_in_background(fixture("sample.png"));
        auto second = load_in_background(fixture("sample.jpg"));
        results.push_back(load(fixture("sample.tga")));
        results.push_back(first.get());
        results.push_back(second.get());
    });
    for (const auto& result : results) {
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error.starts_with("The decoder needed more than ")) << result.error;
        EXPECT_TRUE(result.error.ends_with(" MB of memory and was stopped")) << result.error;
    }
    EXPECT_LT(peak, budget + (std::size_t{320} << 20)) << "peak " << (peak >> 20) << " MB";
}

TEST(DecoderIsolation, AFileLargerThanTheMemoryBudgetLoadsWhenItsDecodeIsSmall) {
    // 192 MB of pixels streamed through a decode that holds a few rows at a time: the budget
    // counts what the decoder uses, not the file it reads nor what it only reserves.
    test::TempFolder folder;
    const auto file = folder.path() / "large.tif";
    vips::VImage::black(8000, 8000, vips::VImage::option()->set("bands", 3))
        .cast(VIPS_FORMAT_UCHAR)
        .tiffsave(file.c_str());
    Limits small_memory({.memory_budget = std::size_t{128} << 20});
    const LoadResult result = load(file);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.payload->orig_w, 8000);
    EXPECT_EQ(result.payload->display_img.width(), 550);
}

// A decoder is ended with its answer, whatever it goes on to do: nothing it does afterwards
// (take memory, spend the machine, answer again) outlives the load, and the next picture gets
// a decoder of its own.
TEST(DecoderIsolation, ADecoderIsEndedWithItsAnswer) {
    const Footprint before;
    const struct {
        const char* mode;
        const char* error;  // empty: the picture loads
    } cases[] = {
        {"allocate-after-answer", "cannot decode"},
        {"grow-after-answer", ""},
        {"spin-after-answer", ""},
        {"extra-reply", ""},
    };
    for (const auto& c : cases) {
        FakeDecoder fake(c.mode);
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(load(fixture("sample.png")).error, c.error) << c.mode;
            EXPECT_TRUE(all_decoders_ended()) << c.mode << ": a decoder outlived its answer";
        }
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    before.expect_unchanged("after the answer");
}

// A decoder taken over by its own file, inside the real sandbox of one picture, tries to reach
// the pictures after it: its template stopped or killed, a process of its own, forged answers
// to the next requests. It reaches none of them: every later picture, the window's and the
// neighbours', is its own file's.
TEST(DecoderIsolation, ADecoderTakenOverByItsFileReachesNoOtherPicture) {
    test::TempFolder folder;
    const auto hostile = folder.path() / "hostile.png";
    std::ofstream(hostile, std::ios::binary) << "HOSTILE and more";
    FakeDecoder fake("taken-over");
    for (int round = 0; round < 2; ++round) {
        // Anything else (an exit, a hang) would say that it reached its template or forked.
        const LoadResult taken = round == 0 ? load(hostile) : load_in_background(hostile).get();
        EXPECT_EQ(taken.error, "The decoder answered a request it was not asked") << round;
        int hurt = 0;
        for (int next = 0; next < 8; ++next) {
            const LoadResult innocent = next % 2 == 0
                                            ? load(fixture("sample.png"))
                                            : load_in_background(fixture("sample.png")).get();
            const bool whole = innocent.ok() && innocent.payload->orig_w == 800 &&
                               innocent.payload->orig_h == 550 && innocent.payload->format == "PNG";
            hurt += whole ? 0 : 1;
            EXPECT_TRUE(whole) << "picture " << next
                               << " after the hostile one: " << innocent.error;
        }
        EXPECT_EQ(hurt, 0);
    }
    EXPECT_TRUE(all_decoders_ended());
}

// A template that runs a thread besides its own could fork a decoder that inherits a lock held
// by that thread, and hangs on it: it forks none, and the window says why.
TEST(DecoderIsolation, ATemplateWithMoreThanOneThreadForksNoDecoder) {
    FakeDecoder fake("threaded-template");
    const LoadResult refused = load(fixture("sample.png"));
    EXPECT_EQ(refused.error,
              "The decoder template runs 2 threads, and a decoder forked from it could deadlock; "
              "it was not used");
    EXPECT_TRUE(all_decoders_ended());
}

TEST(DecoderIsolation, ADecoderThatStartsThreadsWithoutBoundIsEnded) {
    const Footprint before;
    {
        FakeDecoder fake("threads");
        EXPECT_EQ(load(fixture("sample.png")).error, "The decoder started more than " +
                                                         std::to_string(limits::thread_bound()) +
                                                         " threads and was stopped");
    }
    {
        FakeDecoder fake("exhausted");
        EXPECT_EQ(load(fixture("sample.png")).error,
                  "The decoder could not start a thread: glib: Error creating thread");
        EXPECT_TRUE(all_decoders_ended());
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    before.expect_unchanged("threads");
}

// The pixels come back in memory the viewer made, and become the picture's without a copy. A
// decoder that keeps a hold on that memory (to change the pixels on screen, or to keep the
// memory alive after the picture has gone) is refused.
TEST(DecoderIsolation, AnAnswerWhoseMemoryTheDecoderKeepsIsRefused) {
    {
        FakeDecoder fake("fitted");
        const LoadResult result = load(fixture("sample.png"));
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(result.payload->display_img.data()[0], 0x80);
    }
    const Footprint before;
    const struct {
        const char* mode;
        const char* message;
    } cases[] = {
        {"keep-mapping", "The decoder kept the memory of its answer"},
        {"keep-descriptor", "The decoder kept the memory of its answer"},
        {"keep-private-mapping", "The decoder kept the memory of its answer"},
    };
    for (const auto& c : cases) {
        FakeDecoder fake(c.mode);
        EXPECT_EQ(load(fixture("sample.png")).error, c.message) << c.mode;
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    before.expect_unchanged("keeping the answer's memory");
}

// The mappings of answer memory that the live decoders hold, as their /proc entries show them.
int answers_mapped_by_decoders() {
    int mapped = 0;
    for (pid_t decoder : decoders()) {
        std::ifstream maps("/proc/" + std::to_string(decoder) + "/maps");
        for (std::string line; std::getline(maps, line);)
            mapped += line.find("/memfd:lumaro-answer") != std::string::npos;
    }
    return mapped;
}

// A private, read-only mapping never touched counts in no memory of the decoder's, yet keeps
// all of the answer's pages alive: kept once a picture, shared memory grew by hundreds of
// megabytes over a folder. Refused, the decoder goes, and its mapping with it.
TEST(DecoderIsolation, ADecoderThatKeepsEveryAnswerPrivatelyMappedHoldsNoneOfThem) {
    const Footprint before;
    {
        FakeDecoder fake("keep-private-mapping");
        for (int next = 0; next < 20; ++next) {
            EXPECT_EQ(load(fixture("sample.png")).error,
                      "The decoder kept the memory of its answer")
                << next;
            EXPECT_TRUE(test::wait_until([] { return answers_mapped_by_decoders() == 0; })) << next;
        }
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    before.expect_unchanged("keep-private-mapping");
}

// Whether a process holds a descriptor whose target starts with `target`.
bool holds(pid_t pid, const std::string& target) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path("/proc") / std::to_string(pid) / "fd", error)) {
        std::error_code gone;
        if (std::filesystem::read_symlink(entry.path(), gone).native().starts_with(target))
            return true;
    }
    return false;
}

// A template holds only what forking needs: none of the answers' memory, and of /proc only its
// own thread count; a decoder forked from it holds no /proc file at all. The kernel holds both
// to a few hundred descriptors.
TEST(DecoderIsolation, DecodersHoldNoProcFileAndFewDescriptors) {
    const test::TempFolder folder;
    const auto slow = test::write_slow_png(folder.path() / "slow.png");
    Limits short_time({.processor_time = 1s});
    ASSERT_TRUE(load(fixture("sample.png")).ok());
    const auto before = decoders();
    auto loading = std::async(std::launch::async, [&] { return load(slow); });
    const pid_t working = wait_for_new_decoder(before);
    // Once it holds its picture's answer memory, it has left the template's files behind.
    EXPECT_TRUE(test::wait_until([&] { return holds(working, "/memfd:lumaro-answer"); }));
    std::vector<pid_t> watched = templates();
    ASSERT_FALSE(watched.empty());
    watched.push_back(working);
    for (pid_t decoder : watched) {
        const auto folder = std::filesystem::path("/proc") / std::to_string(decoder);
        const bool forked = decoder == working;
        std::vector<std::string> held;
        for (const auto& entry : std::filesystem::directory_iterator(folder / "fd")) {
            std::error_code error;
            held.push_back(std::filesystem::read_symlink(entry.path(), error).string());
        }
        for (const auto& target : held) {
            if (!forked && target == folder.string() + "/stat") continue;
            EXPECT_FALSE(target.starts_with("/proc/")) << decoder << " holds " << target;
            if (!forked) {
                EXPECT_FALSE(target.starts_with("/memfd:lumaro-answer"))
                    << decoder << " holds " << target;
            }
        }
        std::ifstream limits(folder / "limits");
        std::string limit;
        for (std::string line; std::getline(limits, line);) {
            if (line.starts_with("Max open files")) limit = line;
        }
        EXPECT_NE(limit.find(" " + std::to_string(kDescriptorLimit) + " "), std::string::npos)
            << limit;
    }
    EXPECT_FALSE(loading.get().ok());
}

// Every decoder is the kernel's first choice when memory runs out.
TEST(DecoderIsolation, DecodersAreTheFirstToGoWhenMemoryRunsOut) {
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    ASSERT_FALSE(templates().empty());
    for (pid_t decoder : templates()) {  // and every decoder it forks
        std::ifstream score("/proc/" + std::to_string(decoder) + "/oom_score_adj");
        int adjust = 0;
        score >> adjust;
        EXPECT_EQ(adjust, 1000);
    }
}

// A decoder taken over by a hostile file may answer anything. Each answer is refused with a
// plain message, and leaves no descriptor open in the viewer and no decoder behind.
TEST(DecoderIsolation, MaliciousRepliesAreRefusedCleanly) {
    const struct {
        const char* mode;
        const char* message;
    } cases[] = {
        {"linger", "The decoder stopped unexpectedly (signal 9: Killed)"},
        {"descriptor", "The decoder gave a malformed reply"},
        {"oversized",
         "The decoder handed back a picture of 16000 x 16000 pixels for a box of 800 x 550; it was "
         "refused"},
        {"contradicting",
         "The decoder handed back a picture of 800 x 550 pixels for a box of 800 x 550; it was "
         "refused"},
        {"short-answer", "The decoder handed back unusable pixels"},
        {"unknown-status", "The decoder gave an unknown reply"},
        {"wrong-id", "The decoder answered a request it was not asked"},
        {"newline-format", "The decoder gave a malformed reply"},
        {"huge-claim", "The decoder claimed a picture of 2147483647 x 1 pixels; it was refused"},
    };
    EXPECT_TRUE(load(fixture("sample.png")).ok());  // the real decoder is up
    const Footprint before;
    for (const auto& c : cases) {
        FakeDecoder fake(c.mode);
        for (int round = 0; round < 3; ++round) {
            auto loading =
                std::async(std::launch::async, [] { return load(fixture("sample.png")); });
            ASSERT_EQ(loading.wait_for(60s), std::future_status::ready) << c.mode;
            const LoadResult result = loading.get();
            ASSERT_FALSE(result.ok()) << c.mode;
            EXPECT_EQ(result.error, c.message) << c.mode;
        }
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    before.expect_unchanged("malicious replies");
}

TEST(DecoderIsolation, WorkMeanwhileRunsOnceForEachRequestOfItsScope) {
    std::vector<std::string> ran;
    {
        const WhileDecoding outer([&ran] { ran.push_back("outer"); });
        EXPECT_TRUE(load(fixture("sample.png")).ok());
        {
            const WhileDecoding inner([&ran] { ran.push_back("inner"); });
            EXPECT_TRUE(load(fixture("sample.png")).ok());
        }
        EXPECT_TRUE(load(fixture("sample.png")).ok());
        // Another thread's requests are its own.
        EXPECT_TRUE(load_in_background(fixture("sample.png")).get().ok());
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner", "outer"}));
}

// A header earns a large picture processor time by the size it claims: 40 megapixels earn 6
// seconds over a floor of 1, enough for the 4 seconds the picture takes; without the claim the
// same work is stopped at the floor. And the picture that comes must be the one claimed.
TEST(DecoderIsolation, AHeaderEarnsProcessorTimeOnlyForThePictureItClaims) {
    Limits small_floor({.processor_floor = 1s});
    {
        FakeDecoder fake("claim-then-work");
        const LoadResult claimed = load(fixture("sample.png"));
        EXPECT_TRUE(claimed.ok()) << claimed.error;
    }
    {
        FakeDecoder fake("work-without-claim");
        EXPECT_EQ(load(fixture("sample.png")).error,
                  "The decoder needed more than 1 second of processor time and was stopped");
    }
    {
        FakeDecoder fake("claim-then-other");
        EXPECT_EQ(load(fixture("sample.png")).error,
                  "The decoder handed back a picture of 1600 x 1200 pixels after claiming 64250 x "
                  "64250; it was refused");
    }
}

TEST(DecoderIsolation, TheLibrarysWordsReachTheWindowOnOneLineAndCut) {
    FakeDecoder fake("long-message");
    const std::string error = load(fixture("sample.png")).error;
    EXPECT_TRUE(error.starts_with("first\u240Asecond")) << error;
    EXPECT_TRUE(error.ends_with("\u2026")) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

// Fail closed: a decoder that does not introduce itself, or whose sandbox is not complete, is
// never given a picture, and the window says why in one line.
TEST(DecoderIsolation, ADecoderWhoseSandboxIsIncompleteIsRefused) {
    const struct {
        const char* mode;
        const char* message;
    } cases[] = {
        {"no-landlock",
         "The decoder's sandbox is incomplete (files are not confined); no picture is decoded"},
        {"no-seccomp",
         "The decoder's sandbox is incomplete (no system-call filter); no picture is decoded"},
        {"bad-hello", "The decoder did not introduce itself"},
    };
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    const Footprint before;
    for (const auto& c : cases) {
        FakeDecoder fake(c.mode);
        for (int round = 0; round < 2; ++round)
            EXPECT_EQ(load(fixture("sample.png")).error, c.message) << c.mode;
    }
    {
        FakeDecoder fake("no-hello");
        Limits short_wait({.idle_time = 1s});
        EXPECT_EQ(load(fixture("sample.png")).error, "The decoder did not start in time");
    }
    EXPECT_TRUE(load(fixture("sample.png")).ok());
    before.expect_unchanged("incomplete sandbox");
}

// Per-picture limits are set from outside; where they cannot be (ctest runs this under
// sandbox_launcher, which makes the kernel refuse them), the decoder is not used.
TEST(DecoderLimitsRefused, ADecoderWhoseLimitsCannotBeSetIsNotUsed) {
    rlimit mine{};
    getrlimit(RLIMIT_CPU, &mine);
    if (prlimit(0, RLIMIT_CPU, &mine, nullptr) == 0) GTEST_SKIP() << "limits can be set here";
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(load(fixture("sample.png")).error,
                  "The decoder's limits could not be set (processor time: Operation not "
                  "permitted); it was not used");
    }
    EXPECT_TRUE(all_decoders_ended());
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
            if (!test::wait_until([] { return !decoders().empty(); })) std::_Exit(3);
            std::ofstream(report(getppid())) << decoders().front();
            raise(SIGKILL);
        },
        testing::KilledBySignal(SIGKILL), "");
    pid_t decoder = 0;
    std::ifstream(report(getpid())) >> decoder;
    std::filesystem::remove(report(getpid()));
    ASSERT_GT(decoder, 0);
    EXPECT_TRUE(test::wait_until([&] { return ended(decoder); }, 5s))
        << "decoder " << decoder << " is still running";
    if (!ended(decoder)) kill(decoder, SIGKILL);
}

TEST(DecoderIsolation, BackgroundDecodersWaitWhileTheWindowsDecoderWorks) {
    test::TempFolder folder;
    const auto background_file = test::write_slow_png(folder.path() / "background.png");
    const auto window_file = test::write_slow_png(folder.path() / "window.png");
    Limits limits({.processor_time = 2s, .idle_time = 600s});
    const std::vector<pid_t> before = decoders();

    auto background = load_in_background(background_file);
    const pid_t worker = wait_for_new_decoder(before);
    auto window = std::async(std::launch::async, [&] { return load(window_file); });
    std::vector<char> seen;
    while (window.wait_for(20ms) != std::future_status::ready) seen.push_back(state_of(worker));
    EXPECT_NE(std::find(seen.begin(), seen.end(), 'T'), seen.end()) << "never paused";
    EXPECT_FALSE(window.get().ok());
    // Resumed afterwards: it goes on to its own end.
    ASSERT_EQ(background.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(background.get().error,
              "The decoder needed more than 2 seconds of processor time and was stopped");
}

// A background decode stopped by a limit is not remembered against the picture: when the
// user comes to it, the window's decode tries it with the window's share.
TEST(DecoderIsolation, ALimitMetInTheBackgroundIsNotHeldAgainstThePicture) {
    test::TempFolder folder;
    const auto bomb = tga_bomb(folder, 20000, 20000);  // 400 MB of pixels
    Limits small_memory({.memory_budget = std::size_t{1000} << 20});
    const LoadResult background = load_in_background(bomb).get();
    EXPECT_EQ(background.error,
              "The picture would need 382 MB of memory to decode, more than the 250 MB one picture "
              "may use");
    const LoadResult window = load(bomb);
    EXPECT_TRUE(window.ok()) << window.error;
}

TEST(DecoderIsolation, StoppingTheDecodersReleasesWorkersAtOnce) {
    // Limits far beyond the test's patience: only stopping the decoders can end these loads.
    Limits patient({.processor_time = 600s, .idle_time = 600s});
    const test::TempFolder folder;
    const auto slow = test::write_slow_png(folder.path() / "slow.png");
    const std::size_t others = decoders().size();
    std::vector<std::future<LoadResult>> loads;
    {
        WorkerPool pool(2);
        for (int i = 0; i < 2; ++i) {
            auto task =
                std::make_shared<std::packaged_task<LoadResult()>>([&] { return load(slow); });
            loads.push_back(task->get_future());
            pool.submit([task] { (*task)(); });
        }
        EXPECT_TRUE(test::wait_until([&] { return decoders().size() >= others + 2; }))
            << "the decoders never started";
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
    const LoadResult after = load(fixture("sample.png"));
    EXPECT_TRUE(after.ok()) << after.error;
}

}  // namespace
}  // namespace lumaro
