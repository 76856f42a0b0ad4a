// The words a picture gets when its header claims a size that cannot be shown: each says what
// is actually wrong with the size. An empty picture is not "more than any picture".

#include "decoder/header_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "wire/protocol.h"

namespace lumaro {
namespace {

constexpr const char* kEmpty = "; a picture has at least one pixel each way";
constexpr const char* kNegative = "; a side of a picture cannot be negative";

struct Claim {
    std::int64_t w;
    std::int64_t h;
    std::string why;  // empty: a size that can be shown, so no message and no refusal
};

const Claim kClaims[] = {
    {0, 0, kEmpty},
    {0, 5, kEmpty},
    {5, 0, kEmpty},
    {-6, 40, kNegative},
    {40, -6, kNegative},
    {-6, 0, kNegative},
    {-6, 20'000'000, kNegative},  // negative first: that is wrong whatever the other side says
    {decoder::kMaxSide + 1, 1, ", wider than any picture that can be shown"},
    {1, decoder::kMaxSide + 1, ", taller than any picture that can be shown"},
    {decoder::kMaxSide + 1, decoder::kMaxSide + 1, ", wider and taller than any picture that can be shown"},
    {935'820, 854'554, ", more than any picture that can be shown"},
    {200'000, 200'000, ", more than any picture that can be shown"},
    // 4.9 gigapixels, within what can be shown: refused by nobody here.
    {70'000, 70'000, ""},
    {decoder::kMaxSide, 1, ""},
    {1, 1, ""},
};

std::string claimed(const Claim& c) {
    return "The picture claims to be " + std::to_string(c.w) + " x " + std::to_string(c.h) + " pixels" + c.why;
}

TEST(SizeMessage, EachSaysWhatIsWrongWithTheSize) {
    for (const Claim& c : kClaims) {
        const std::string message = decoder::implausible_size_message(c.w, c.h);
        if (c.why.empty()) {
            EXPECT_EQ(message, "") << c.w << " x " << c.h;
        } else {
            EXPECT_EQ(message, claimed(c)) << c.w << " x " << c.h;
        }
    }
}

// The readers report what the header claims; a size that cannot be shown ends the picture with
// those words and never reaches the viewer as a header.
int reported_w = -1;
int reported_h = -1;

TEST(SizeMessage, AHeaderThatCannotBeShownIsRefusedInTheseWords) {
    decoder::set_header_reporter([](int w, int h, std::uint64_t) {
        reported_w = w;
        reported_h = h;
    });
    for (const Claim& c : kClaims) {
        if (c.w > INT32_MAX || c.h > INT32_MAX) continue;  // a reader's int cannot hold it
        const int w = static_cast<int>(c.w), h = static_cast<int>(c.h);
        reported_w = reported_h = -1;
        if (c.why.empty()) {
            EXPECT_NO_THROW(decoder::report_header(w, h)) << w << " x " << h;
            EXPECT_EQ(reported_w, w);
            EXPECT_EQ(reported_h, h);
            continue;
        }
        try {
            decoder::report_header(w, h);
            ADD_FAILURE() << w << " x " << h << " was not refused";
        } catch (const decoder::ImplausibleSize& refused) {
            EXPECT_EQ(std::string(refused.what()), claimed(c));
        }
        EXPECT_EQ(reported_w, -1) << w << " x " << h << " reached the viewer";
    }
    decoder::set_header_reporter(nullptr);
}

}  // namespace
}  // namespace lumaro
