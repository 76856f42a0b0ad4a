#include "pipeline/status_numbers.h"

#include <gtest/gtest.h>

#include <clocale>

namespace lumaro {
namespace {

TEST(FormatFileSize, UnitsDecimalsAndTies) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},  // 1.25, tie to even
        {1792, "1.8 KB"},  // 1.75, tie to even
        {1048524, "1023.9 KB"},
        {1048525, "1024.0 KB"},  // the unit follows the byte count, not the rounded text
        {1048575, "1024.0 KB"},
        {1048576, "1.00 MB"},
        {1179648, "1.12 MB"},  // 1.125, tie to even
        {2458624, "2.34 MB"},
        {1073741824, "1024.00 MB"},
        {5368709120, "5120.00 MB"},  // beyond 4 GiB
    };
    for (const auto& c : cases) EXPECT_EQ(format_file_size(c.bytes), c.text) << c.bytes;
}

TEST(FormatFileSize, IgnoresTheNumericLocale) {
    // Qt applications take LC_NUMERIC from the user; a German one writes "1,2".
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no German locale";
    EXPECT_EQ(format_file_size(1280), "1.2 KB");
    std::setlocale(LC_NUMERIC, "C");
}

TEST(ZoomPercent, QuotientThenProductThenHalfToEven) {
    const struct {
        int display_w, orig_w, pct;
    } cases[] = {
        {800, 800, 100}, {1000, 1600, 62}, {875, 1000, 88}, {460, 800, 57},
        {436, 800, 55},  {799, 800, 100},  {5, 1000, 0},    {800, 1600, 50},
        {0, 0, 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zoom_percent(c.display_w, c.orig_w), c.pct) << c.display_w << " of " << c.orig_w;
    }
}

}  // namespace
}  // namespace lumaro
