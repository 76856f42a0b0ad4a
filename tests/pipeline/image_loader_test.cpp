/*
 * Loads real fixture files through load_and_resample and checks the payload, the cache entry and
 * the error text that come back. Each call takes a cache, a path and the width and height of a
 * box; a success is stored under path and box, a failure is not stored. A hit returns the stored
 * record without reading the file, so tests that need a real read start from a new or cleared
 * cache. Entries that could block an open go through load_promptly, which runs the load on a
 * second thread under a time limit.
 */
#include "pipeline/image_loader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <system_error>

#include "support/temp_folder.h"

namespace lumaro {
namespace {

using test::fixture;
using test::TempFolder;

struct FormatCase {
    const char* file;
    const char* format;
};

class EveryFormat : public testing::TestWithParam<FormatCase> {};

// One set of expectations serves the whole list, so a fixture added to it must also be 64 x 48. In
// a 32 x 32 box the width decides: 32 / 64 = 0.5, which makes the height 48 * 0.5 = 24 and the
// zoom 50 percent.
TEST_P(EveryFormat, LoadsWithItsSizeFitAndName) {
    RenderCache cache(12);
    const auto path = fixture(GetParam().file);
    const LoadResult result = load_and_resample(cache, path, 32, 32);
    ASSERT_TRUE(result.ok()) << result.error;
    const ImagePayload& p = *result.payload;
    EXPECT_EQ(p.orig_w, 64);
    EXPECT_EQ(p.orig_h, 48);
    EXPECT_EQ(p.display_img.width(), 32);
    EXPECT_EQ(p.display_img.height(), 24);
    EXPECT_EQ(p.zoom_pct, 50);
    EXPECT_EQ(p.format, GetParam().format);
    EXPECT_EQ(p.filename, GetParam().file);
    EXPECT_FALSE(p.size.empty());
    // The key holds the box asked for, 32 x 32, not the fitted 32 x 24. Pointers are compared, so
    // caller and cache must share one record.
    EXPECT_EQ(cache.look_up({path, 32, 32}), result.payload);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, EveryFormat,
    testing::Values(FormatCase{"sample.avif", "AVIF"}, FormatCase{"sample.bmp", "BMP"},
                    FormatCase{"sample.heic", "HEIF"}, FormatCase{"sample.ico", "ICO"},
                    FormatCase{"sample.jfif", "JPEG"}, FormatCase{"sample.jpg", "JPEG"},
                    FormatCase{"sample.jpeg", "JPEG"}, FormatCase{"sample.jp2", "JPEG2000"},
                    FormatCase{"sample.pcx", "PCX"}, FormatCase{"sample.png", "PNG"},
                    FormatCase{"sample.ppm", "PPM"}, FormatCase{"sample.tga", "TGA"},
                    FormatCase{"sample.tif", "TIFF"}, FormatCase{"sample.tiff", "TIFF"},
                    FormatCase{"sample.webp", "WEBP"},
                    // The library sniffs the content; the name does not decide.
                    FormatCase{"png_named.jpg", "PNG"}),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores here, and each name must be
        // unique. Formats repeat (JPEG), so the file name is used with its dots replaced:
        // sample.jpg becomes sample_jpg.
        std::string name = info.param.file;
        for (char& c : name) if (c == '.') c = '_';
        return name;
    });

TEST(ImageLoader, APictureInsideTheBoxKeepsItsSize) {
    RenderCache cache(12);
    const LoadResult result = load_and_resample(cache, fixture("sample.png"), 800, 550);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.payload->display_img.width(), 64);
    EXPECT_EQ(result.payload->display_img.height(), 48);
    EXPECT_EQ(result.payload->zoom_pct, 100);
    EXPECT_EQ(result.payload->size, "6.2 KB");
}

// The picture is only 20 pixels wide, so the height alone sets the scale. At about 0.35 the width
// becomes 20 * 0.35 = 7; fitting each side separately would leave it at 20.
TEST(ImageLoader, OnlyTooTallShrinksBothWays) {
    RenderCache cache(12);
    const LoadResult result = load_and_resample(cache, fixture("tall.png"), 100, 100);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.payload->display_img.height(), 100);
    EXPECT_EQ(result.payload->display_img.width(), 7);
    EXPECT_EQ(result.payload->zoom_pct, 35);
}

// A JPEG can be decoded at a reduced scale, where a very narrow picture could round down to no
// columns at all. The height fills the box and the width must still come out as 1.
TEST(ImageLoader, AJpegNarrowerThanItsDctScaleIsNotScaledToNothing) {
    RenderCache cache(12);
    const LoadResult result = load_and_resample(cache, fixture("narrow.jpg"), 64, 48);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.payload->display_img.width(), 1);
    EXPECT_EQ(result.payload->display_img.height(), 48);
}

// EXIF orientation 6 asks for a quarter turn, which would fit this landscape picture as 24 x 32. A
// result of 32 x 24 shows the pixels are used as stored.
TEST(ImageLoader, OrientationTagsAreNotApplied) {
    RenderCache cache(12);
    const LoadResult result = load_and_resample(cache, fixture("rotated_exif6.jpg"), 32, 32);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.payload->display_img.width(), 32);
    EXPECT_EQ(result.payload->display_img.height(), 24);
}

// Every picture comes back in the window system's own layout: alpha only where the picture has
// it, with the colour premultiplied, and opaque pixels at 255.
TEST(ImageLoader, PixelLayoutsTheViewCanWrap) {
    RenderCache cache(12);
    const struct {
        const char* file;
        bool alpha;
    } cases[] = {{"sample.png", false}, {"alpha.png", true}, {"grey16.png", false}};
    for (const auto& c : cases) {
        for (int box : {32, 800}) {  // resampled and not
            const LoadResult result = load_and_resample(cache, fixture(c.file), box, box);
            ASSERT_TRUE(result.ok()) << c.file << ": " << result.error;
            const Picture& picture = result.payload->display_img;
            EXPECT_EQ(picture.has_alpha(), c.alpha) << c.file;
            for (std::size_t at = 0; at < picture.size(); at += 4) {
                const std::uint8_t* pixel = picture.data() + at;
                if (!c.alpha) {
                    ASSERT_EQ(pixel[3], 255) << c.file;
                } else {
                    // Premultiplied colour cannot exceed its alpha: full red at alpha 128 is
                    // stored as 128, so a 255 there would mean the multiplication was left out.
                    ASSERT_LE(std::max({pixel[0], pixel[1], pixel[2]}), pixel[3]) << c.file << " is not premultiplied";
                }
            }
        }
    }
}

TEST(ImageLoader, DamagedFilesFailWithTheLibrarysWordsAndAreNotCached) {
    for (const char* name : {"truncated.png", "not_a_picture.jpg"}) {
        RenderCache cache(12);
        const LoadResult first = load_and_resample(cache, fixture(name), 800, 550);
        ASSERT_FALSE(first.ok()) << name;
        EXPECT_FALSE(first.error.empty()) << name;
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_FALSE(load_and_resample(cache, fixture(name), 800, 550).ok());  // read again
    }
    RenderCache cache(12);
    EXPECT_NE(load_and_resample(cache, fixture("not_a_picture.jpg"), 800, 550)
                  .error.find("not in a known picture format"),
              std::string::npos);
}

// A library that reads memory it never set must find the same there whatever the decoder read
// before: this damaged file was shown as whole about one time in five after another picture.
TEST(ImageLoader, ADamagedFileFailsWhateverTheDecoderReadBefore) {
    // At one wrong result in five, a single round would usually pass by luck; twelve cut that
    // chance to 0.8 to the power 12, about 7 percent. The new cache in each round makes both loads
    // reach the decoder, and the picture read first alternates between JPEG 2000 and PNG.
    for (int round = 0; round < 12; ++round) {
        RenderCache cache(12);
        ASSERT_TRUE(load_and_resample(cache, fixture(round % 2 == 0 ? "sample.jp2" : "sample.png"), 800, 550).ok());
        const LoadResult damaged = load_and_resample(cache, fixture("damaged_coc.jp2"), 800, 550);
        ASSERT_FALSE(damaged.ok()) << "round " << round;
        EXPECT_NE(damaged.error.find("COC marker"), std::string::npos) << damaged.error;
    }
}

TEST(ImageLoader, AMissingFileFailsAtTheSizeQuery) {
    RenderCache cache(12);
    const LoadResult result = load_and_resample(cache, fixture("no_such_file.png"), 800, 550);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error, std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST(ImageLoader, AFolderWithAPictureNameFails) {
    TempFolder folder;
    std::filesystem::create_directory(folder.path() / "Holiday.png");
    RenderCache cache(12);
    const LoadResult result = load_and_resample(cache, folder.path() / "Holiday.png", 800, 550);
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(result.error.empty());
}

// Entries that would hold the loading thread if they were opened the ordinary way. Each load
// must come back at once; the guard only keeps a regression from hanging the suite.
LoadResult load_promptly(const std::filesystem::path& path) {
    auto loading = std::async(std::launch::async, [path] {
        RenderCache cache(12);
        return load_and_resample(cache, path, 800, 550);
    });
    if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the load of " << path << " waited";
        // The destructor of a future from std::async waits for its thread, so a plain return would
        // hang on the stuck load too.
        std::abort();  // the thread cannot be abandoned
    }
    return loading.get();
}

// Opening a FIFO for reading ordinarily blocks until something opens it for writing, which nothing
// does here.
TEST(ImageLoader, AFifoFailsAtOnceWithAPlainMessage) {
    TempFolder folder;
    const auto fifo = folder.path() / "pipe.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const LoadResult result = load_promptly(fifo);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error, "Not a regular file");
}

// Under a write lease the kernel holds up another program's or thread's open until the holder
// gives way or a time limit passes. A non-blocking open gets EAGAIN at once instead, and its
// message is the one expected.
TEST(ImageLoader, AFileUnderAnotherProgramsLeaseFailsAtOnce) {
    TempFolder folder;
    const auto path = folder.add("sample.png");
    // The lease holder is told of the break by a signal that would end this process.
    signal(SIGIO, SIG_IGN);
    const int held = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    if (fcntl(held, F_SETLEASE, F_WRLCK) != 0) {
        close(held);
        GTEST_SKIP() << "leases are not available here: " << std::strerror(errno);
    }
    // The descriptor must stay open across the load: closing it gives up the lease, and the file
    // would then open normally.
    const LoadResult result = load_promptly(path);
    close(held);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error, std::make_error_code(std::errc::resource_unavailable_try_again).message());
}

TEST(ImageLoader, ADeviceIsNeverOpened) {
    TempFolder folder;
    const auto link = folder.path() / "zero.png";
    std::filesystem::create_symlink("/dev/zero", link);
    const LoadResult result = load_promptly(link);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error, "Not a regular file");
}

// A link to a file of the kernel's tables would hand the decoder the viewer's memory, its
// environment, or another program's: such files are never opened for reading.
TEST(ImageLoader, FilesOfTheKernelsTablesAreNotPictures) {
    TempFolder folder;
    // The child only provides a second process for the list below. It sleeps until it is killed,
    // and _exit keeps it from running the test program's exit handlers if pause returns.
    pid_t other = fork();
    if (other == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(other, 0);
    // stat reports entries such as /proc/self/maps as regular files, so the file type alone does
    // not tell them from pictures.
    for (const std::string& target : std::vector<std::string>{"/proc/self/mem", "/proc/self/maps", "/proc/self/environ", "/proc/" + std::to_string(other) + "/environ",
          "/proc/" + std::to_string(other) + "/mem", "/sys/devices/system/cpu/online",
          "/proc/self/ns/net"}) {
        const auto link = folder.path() / "b.png";
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);
        const LoadResult result = load_promptly(link);
        // EXPECT rather than ASSERT, because an early return would skip the kill and waitpid below
        // and leave the child behind.
        EXPECT_FALSE(result.ok()) << target;
        EXPECT_EQ(result.error, "Not a regular file") << target;
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

TEST(ImageLoader, AHitNeverTouchesTheFileAndAReplacedFileIsReadAfresh) {
    TempFolder folder;
    const auto path = folder.add("sample.png", "x.png");
    RenderCache cache(12);
    const LoadResult first = load_and_resample(cache, path, 800, 550);
    ASSERT_TRUE(first.ok());

    // The name now holds another picture, but path and box are unchanged, so the key still matches
    // and the old record comes back.
    folder.add("tall.png", "x.png");
    EXPECT_EQ(load_and_resample(cache, path, 800, 550).payload, first.payload);

    cache.clear();
    const LoadResult fresh = load_and_resample(cache, path, 800, 550);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.payload->orig_w, 20);  // the library kept no copy of the old file

    std::filesystem::remove(path);
    EXPECT_EQ(load_and_resample(cache, path, 800, 550).payload, fresh.payload);
}

TEST(ImageLoader, NamesThatAreNotUtf8OpenFromTheirBytes) {
    TempFolder folder;
    // The byte 0xE9 followed by a full stop is not valid UTF-8. A conversion to text and back
    // could alter the name, so the raw bytes must reach both the open and the payload's filename.
    const auto path = folder.add("sample.png", "caf\xe9.png");
    RenderCache cache(12);
    const LoadResult result = load_and_resample(cache, path, 800, 550);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.payload->filename, "caf\xe9.png");
}

}  // namespace
}  // namespace lumaro
