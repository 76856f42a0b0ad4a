// What a decoder says is checked as data, without a process: every field of a reply against
// what was asked, every word against what the window can show.

#include "pipeline/reply_check.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "wire/protocol.h"

namespace lumaro {
namespace {

using decoder::ReplyHeader;

const AskedPicture kAsked{7, 800, 550};

ReplyHeader fitted(int orig_w, int orig_h, int w, int h) {
    ReplyHeader header{};
    header.id = kAsked.id;
    header.status = Outcome::fitted;
    header.orig_w = orig_w;
    header.orig_h = orig_h;
    header.width = w;
    header.height = h;
    header.layout = decoder::PixelLayout::opaque;
    std::strcpy(header.format, "PNG");
    return header;
}

std::vector<char> message(ReplyHeader header, const std::string& words = {}) {
    header.message_size = static_cast<std::uint32_t>(words.size());
    std::vector<char> bytes(sizeof header + words.size());
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, words.data(), words.size());
    return bytes;
}

// A reply whose header counts five bytes of message that are not there.
std::vector<char> lying_size() {
    std::vector<char> bytes = message(fitted(1600, 1100, 800, 550));
    const std::uint32_t five = 5;
    std::memcpy(bytes.data() + offsetof(ReplyHeader, message_size), &five, sizeof five);
    return bytes;
}

CheckedReply check(const std::vector<char>& bytes, std::size_t descriptors = 0,
                   const AskedPicture& asked = kAsked) {
    return check_reply(bytes, descriptors, asked);
}

TEST(ReplyCheck, WellFormedRepliesPass) {
    const CheckedReply picture = check(message(fitted(1600, 1100, 800, 550)));
    EXPECT_EQ(picture.kind, Outcome::fitted);
    EXPECT_EQ(picture.format, "PNG");
    EXPECT_EQ(picture.width, 800);
    // Fitted to within a pixel of the rule: the decoder rounds as its library does.
    EXPECT_EQ(check(message(fitted(1601, 1100, 799, 550))).kind, Outcome::fitted);
    EXPECT_EQ(check(message(fitted(20, 10, 20, 10))).kind, Outcome::fitted);  // never enlarged

    ReplyHeader header{};
    header.id = kAsked.id;
    header.status = Outcome::header;
    header.orig_w = 6000;
    header.orig_h = 4000;
    const CheckedReply claimed = check(message(header));
    EXPECT_EQ(claimed.kind, Outcome::header);
    EXPECT_EQ(claimed.orig_w, 6000);
}

// Each way a reply can lie, and what the viewer says of it.
TEST(ReplyCheck, BrokenOrHostileRepliesAreFaults) {
    const auto with = [](std::function<void(ReplyHeader&)> change) {
        ReplyHeader header = fitted(1600, 1100, 800, 550);
        change(header);
        return message(header);
    };
    const struct {
        const char* what;
        std::vector<char> bytes;
        std::size_t descriptors;
        std::string fault;
    } cases[] = {
        {"too short", std::vector<char>(10, 0), 0, "The decoder gave a malformed reply"},
        {"a descriptor attached", message(fitted(1600, 1100, 800, 550)), 1, "The decoder gave a malformed reply"},
        {"another request's id", with([](ReplyHeader& h) { h.id = 8; }), 0,
         "The decoder answered a request it was not asked"},
        {"message size that lies", lying_size(), 0, "The decoder gave a malformed reply"},
        {"unknown status", with([](ReplyHeader& h) { h.status = static_cast<Outcome>(7); }), 0,
         "The decoder gave an unknown reply"},
        {"an outcome only the viewer may find", with([](ReplyHeader& h) { h.status = Outcome::limit; }), 0,
         "The decoder gave an unknown reply"},
        {"an unknown layout", with([](ReplyHeader& h) { h.layout = static_cast<decoder::PixelLayout>(3); }), 0,
         "The decoder handed back unusable pixels"},
        {"larger than the box", message(fitted(16000, 16000, 16000, 16000)), 0,
         "The decoder handed back a picture of 16000 x 16000 pixels for a box of 800 x 550; it was refused"},
        {"not what its original gives", message(fitted(1600, 2200, 800, 550)), 0,
         "The decoder handed back a picture of 800 x 550 pixels for a box of 800 x 550; it was refused"},
        {"an original no reader makes", message(fitted(2147483647, 1, 800, 1)), 0,
         "The decoder claimed a picture of 2147483647 x 1 pixels; it was refused"},
        {"a format name of two lines", with([](ReplyHeader& h) { std::strcpy(h.format, "PN\nG"); }), 0,
         "The decoder gave a malformed reply"},
        {"a format name without its end", with([](ReplyHeader& h) { std::memset(h.format, 'A', sizeof h.format); }), 0,
         "The decoder gave a malformed reply"},
        {"words after a picture", message(fitted(1600, 1100, 800, 550), "extra"), 0,
         "The decoder gave a malformed reply"},
    };
    for (const auto& c : cases) {
        const CheckedReply reply = check(c.bytes, c.descriptors);
        EXPECT_EQ(reply.kind, Outcome::fault) << c.what;
        EXPECT_EQ(reply.message, c.fault) << c.what;
    }

    ReplyHeader header{};
    header.id = kAsked.id;
    header.status = Outcome::header;
    header.orig_w = 6000;
    header.orig_h = 4000;
    AskedPicture told = kAsked;
    told.header_seen = true;
    EXPECT_EQ(check(message(header), 0, told).kind, Outcome::fault) << "a second header";
    header.orig_w = 2147483647;
    header.orig_h = 1;
    EXPECT_EQ(check(message(header)).kind, Outcome::fault) << "an impossible claim";
}

// A header earns processor time and memory by the size it claims; the picture that follows
// must be the one claimed, or any file could earn the largest allowance.
TEST(ReplyCheck, APictureOtherThanItsHeaderClaimedIsAFault) {
    AskedPicture told = kAsked;
    told.header_seen = true;
    told.header_w = 64250;
    told.header_h = 64250;
    const CheckedReply other = check(message(fitted(1600, 1200, 733, 550)), 0, told);
    EXPECT_EQ(other.kind, Outcome::fault);
    EXPECT_EQ(other.message,
              "The decoder handed back a picture of 1600 x 1200 pixels after claiming 64250 x 64250; it was refused");
    told.header_w = 1600;
    told.header_h = 1200;
    EXPECT_EQ(check(message(fitted(1600, 1200, 733, 550)), 0, told).kind, Outcome::fitted);
    // Turned (a HEIF rotation) or cropped (its clean aperture) within a claim that earned
    // nothing more than the picture's own size: the picture as its reader shows it.
    EXPECT_EQ(check(message(fitted(1200, 1600, 413, 550)), 0, told).kind, Outcome::fitted) << "turned";
    EXPECT_EQ(check(message(fitted(385, 330, 385, 330)), 0, told).kind, Outcome::fitted) << "cropped";
    // Larger than claimed either way, or cropped from a claim that earned more time: faults.
    EXPECT_EQ(check(message(fitted(1700, 1200, 779, 550)), 0, told).kind, Outcome::fault) << "larger";
    told.header_w = 20000;
    told.header_h = 20000;
    EXPECT_EQ(check(message(fitted(20000, 1000, 800, 40)), 0, told).kind, Outcome::fault) << "a crop that earned time";

    ReplyHeader header{};
    header.id = kAsked.id;
    header.status = Outcome::header;
    header.orig_w = 64250;
    header.orig_h = 64250;
    header.needed_bytes = std::uint64_t{12} << 30;
    EXPECT_EQ(check(message(header)).needed_bytes, std::uint64_t{12} << 30);
}

TEST(ReplyCheck, TheLibrarysWordsAreCutAndShownOnOneLine) {
    ReplyHeader failed{};
    failed.id = kAsked.id;
    failed.status = Outcome::failed;
    const CheckedReply plain = check(message(failed, "png: incorrect header check"));
    EXPECT_EQ(plain.kind, Outcome::failed);
    EXPECT_EQ(plain.message, "png: incorrect header check");

    const CheckedReply broken = check(message(failed, "first\nsecond\x7f\xff"));
    EXPECT_EQ(broken.message, "first\u240Asecond\u2421\uFFFD");

    const CheckedReply long_one = check(message(failed, std::string(decoder::kMaxMessage, 'x')));
    EXPECT_EQ(long_one.message, std::string(kMaxShownMessage, 'x') + "\u2026");

    // Characters that act on the text around them instead of showing: a right-to-left
    // override (which would make the rest read backwards), an isolate, a zero-width joiner, a
    // tag beyond the first plane, and C1's control sequence introducer.
    const CheckedReply turned = check(message(failed, "bad \u202Egnp.exe\u2066x\u200Dy\U000E0041z\u009B2J"));
    EXPECT_EQ(turned.message, "bad \uFFFDgnp.exe\uFFFDx\uFFFDy\uFFFDz\uFFFD2J");
    EXPECT_EQ(check(message(failed, "caf\u00E9 \u05D0\u05D1 \U0001F600")).message,
              "caf\u00E9 \u05D0\u05D1 \U0001F600")
        << "text that only shows stays as it is";

    // A decoder that fails without a word: the window still says something.
    for (const char* silence : {"", " \n"}) {
        EXPECT_EQ(check(message(failed, silence)).message, kFailedWithoutWords) << '"' << silence << '"';
    }

    failed.status = Outcome::out_of_memory;
    EXPECT_EQ(check(message(failed, "out of memory")).kind, Outcome::out_of_memory);
    failed.status = Outcome::exhausted;
    EXPECT_EQ(check(message(failed, "glib: Error creating thread")).kind, Outcome::exhausted);
}

TEST(ReplyCheck, RefusedCallsTravelWithTheAnswer) {
    ReplyHeader header = fitted(1600, 1100, 800, 550);
    header.refused_count = 2;
    header.refused[0] = 290;
    header.refused[1] = 293;
    EXPECT_EQ(check(message(header)).refused, (std::vector<int>{290, 293}));
}

TEST(HelloCheck, TheIntroductionIsCheckedToo) {
    decoder::Hello hello{};
    hello.version = decoder::kProtocolVersion;
    hello.layers = decoder::kSeccomp | decoder::kLandlock;
    std::strcpy(hello.extensions, ".png .jpg .jpeg");
    const auto bytes = [](const decoder::Hello& h) {
        return std::vector<char>(reinterpret_cast<const char*>(&h), reinterpret_cast<const char*>(&h) + sizeof h);
    };
    const CheckedHello good = check_hello(bytes(hello), 0);
    ASSERT_TRUE(good.ok);
    EXPECT_EQ(good.extensions, (std::set<std::string>{".jpeg", ".jpg", ".png"}));
    EXPECT_EQ(good.layers, hello.layers);

    for (const char* list : {".png\n.jpg", "png", ".PNG", ".png  .jpg", ".toolongext"}) {
        decoder::Hello bad = hello;
        std::memset(bad.extensions, 0, sizeof bad.extensions);
        std::strcpy(bad.extensions, list);
        EXPECT_FALSE(check_hello(bytes(bad), 0).ok) << list;
    }
    decoder::Hello old = hello;
    old.version = 1;
    EXPECT_FALSE(check_hello(bytes(old), 0).ok);
    EXPECT_FALSE(check_hello(bytes(hello), 1).ok);  // a descriptor attached
    EXPECT_FALSE(check_hello(std::vector<char>(5, 'x'), 0).ok);
}

}  // namespace
}  // namespace lumaro
