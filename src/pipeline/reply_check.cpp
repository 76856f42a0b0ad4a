#include "pipeline/reply_check.h"

#include <cstring>
#include <string_view>

#include "base/printable_text.h"
#include "wire/protocol.h"
#include "pipeline/limit_policy.h"

namespace lumaro {

namespace {

using decoder::ReplyHeader;

constexpr const char* kMalformed = "The decoder gave a malformed reply";

CheckedReply fault(std::string message) {
    CheckedReply reply;
    reply.kind = Outcome::fault;
    reply.message = std::move(message);
    return reply;
}

// A NUL-padded field of printable ASCII, as the decoder's names are; nothing else passes.
bool printable_field(const char* field, std::size_t size, std::string* out) {
    const std::size_t length = strnlen(field, size);
    if (length == size) return false;  // no terminator
    for (std::size_t i = 0; i < length; ++i) {
        if (field[i] < 0x20 || field[i] > 0x7E) return false;
    }
    for (std::size_t i = length; i < size; ++i) {
        if (field[i] != '\0') return false;
    }
    out->assign(field, length);
    return true;
}

// ".avif": a dot and one to eight lower-case letters or digits.
bool extension_token(std::string_view token) {
    if (token.size() < 2 || token.size() > 9 || token[0] != '.') return false;
    for (char c : token.substr(1)) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

std::string box_text(int w, int h) { return std::to_string(w) + " x " + std::to_string(h); }

}  // namespace

CheckedHello check_hello(std::span<const char> message, std::size_t descriptors) {
    CheckedHello hello;
    decoder::Hello raw{};
    if (message.size() != sizeof raw || descriptors != 0) {
        hello.fault = "The decoder did not introduce itself";
        return hello;
    }
    std::memcpy(&raw, message.data(), sizeof raw);
    std::string list;
    if (raw.version != decoder::kProtocolVersion ||
        !printable_field(raw.extensions, sizeof raw.extensions, &list)) {
        hello.fault = "The decoder did not introduce itself";
        return hello;
    }
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = std::min(list.find(' ', at), list.size());
        const std::string_view token = std::string_view(list).substr(at, end - at);
        if (!extension_token(token)) {
            hello.fault = "The decoder did not introduce itself";
            return hello;
        }
        hello.extensions.emplace(token);
        at = end + 1;
    }
    hello.ok = true;
    hello.layers = raw.layers;
    return hello;
}

CheckedReply check_reply(std::span<const char> message, std::size_t descriptors, const AskedPicture& asked) {
    ReplyHeader header;
    // The answer memory is the viewer's own: a reply carries no descriptor.
    if (message.size() < sizeof header || descriptors != 0) return fault(kMalformed);
    std::memcpy(&header, message.data(), sizeof header);
    if (header.id != asked.id) {
        return fault("The decoder answered a request it was not asked");
    }
    if (header.message_size != message.size() - sizeof header || header.refused_count > 1'000'000) {
        return fault(kMalformed);
    }

    CheckedReply reply;
    const std::size_t reported = std::min<std::size_t>(header.refused_count, std::size(header.refused));
    reply.refused.assign(header.refused, header.refused + reported);
    const std::string_view words(message.data() + sizeof header, header.message_size);

    switch (header.status) {
        case Outcome::header:
            if (asked.header_seen) return fault(kMalformed);
            if (!limits::plausible_size(header.orig_w, header.orig_h)) {
                return fault("The decoder claimed a picture of " + box_text(header.orig_w, header.orig_h) +
                             " pixels; it was refused");
            }
            reply.kind = Outcome::header;
            reply.orig_w = header.orig_w;
            reply.orig_h = header.orig_h;
            reply.needed_bytes = header.needed_bytes;
            return reply;
        case Outcome::failed:
        case Outcome::out_of_memory:
        case Outcome::exhausted:
            reply.kind = header.status;
            reply.message = printable_text(words, kMaxShownMessage);
            // Running out of memory or threads is told in the viewer's words already.
            if (header.status == Outcome::failed &&
                words.find_first_not_of(" \t\r\n") == std::string_view::npos) {
                reply.message = kFailedWithoutWords;
            }
            return reply;
        case Outcome::fitted:
            break;
        default:
            return fault("The decoder gave an unknown reply");
    }

    if (!words.empty() || !printable_field(header.format, sizeof header.format, &reply.format)) {
        return fault(kMalformed);
    }
    if (header.layout != decoder::PixelLayout::opaque && header.layout != decoder::PixelLayout::premultiplied) {
        return fault("The decoder handed back unusable pixels");
    }
    if (!limits::plausible_size(header.orig_w, header.orig_h)) {
        return fault("The decoder claimed a picture of " + box_text(header.orig_w, header.orig_h) +
                     " pixels; it was refused");
    }
    // A header earns the picture processor time by the size it claims: the picture that comes
    // must be the one claimed, or any file could earn the largest allowance. A reader may
    // rotate what it claimed (HEIF's rotations) or crop it (HEIF's clean aperture), so a
    // picture turned, or within the claim, passes as long as the claim earned it no more time
    // than its own size would have.
    const auto fits = [](int w, int h, int within_w, int within_h) { return w <= within_w && h <= within_h; };
    const bool turned = header.orig_w == asked.header_h && header.orig_h == asked.header_w;
    const bool cropped =
        (fits(header.orig_w, header.orig_h, asked.header_w, asked.header_h) ||
         fits(header.orig_w, header.orig_h, asked.header_h, asked.header_w)) &&
        limits::processor_allowance(std::uint64_t(header.orig_w) * std::uint64_t(header.orig_h)) >=
            limits::processor_allowance(std::uint64_t(asked.header_w) * std::uint64_t(asked.header_h));
    if (asked.header_seen && (header.orig_w != asked.header_w || header.orig_h != asked.header_h) && !turned &&
        !cropped) {
        return fault("The decoder handed back a picture of " + box_text(header.orig_w, header.orig_h) +
                     " pixels after claiming " + box_text(asked.header_w, asked.header_h) + "; it was refused");
    }
    // The viewer knows the box it asked for: a picture that is larger, or whose size does not
    // follow from the original size it claims, is refused.
    const decoder::FitSize expected = decoder::fit_inside(header.orig_w, header.orig_h, asked.box_w, asked.box_h);
    if (header.width <= 0 || header.height <= 0 || header.width > std::max(asked.box_w, 1) ||
        header.height > std::max(asked.box_h, 1) || std::abs(header.width - expected.w) > 1 ||
        std::abs(header.height - expected.h) > 1) {
        return fault("The decoder handed back a picture of " + box_text(header.width, header.height) +
                     " pixels for a box of " + box_text(asked.box_w, asked.box_h) + "; it was refused");
    }
    reply.kind = Outcome::fitted;
    reply.orig_w = header.orig_w;
    reply.orig_h = header.orig_h;
    reply.width = header.width;
    reply.height = header.height;
    reply.has_alpha = header.layout == decoder::PixelLayout::premultiplied;
    return reply;
}

}  // namespace lumaro
