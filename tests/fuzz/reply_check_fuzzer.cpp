// The viewer's checks of what a decoder says, on any bytes: a decoder taken over by a hostile
// picture may send anything as its hello or its replies. The first byte picks which message
// it is, how many descriptors came with it and whether a header came before; the next four
// the box that was asked. Bytes that must agree for a message to get past its first checks
// (its size, the request's id, the protocol version) are made to agree when the first byte
// asks for it, so that the checks behind them are reached without seeds. Whatever passes must keep the promises the viewer relies on: a
// picture within the box, names and words printable on one line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "wire/protocol.h"
#include "pipeline/reply_check.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

bool one_printable_line(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

void check_passed(const lumaro::CheckedReply& reply, const lumaro::AskedPicture& asked) {
    using lumaro::Outcome;
    require(one_printable_line(reply.message));
    switch (reply.kind) {
        case Outcome::fitted:
            require(reply.width > 0 && reply.height > 0);
            require(reply.width <= std::max(asked.box_w, 1) && reply.height <= std::max(asked.box_h, 1));
            require(reply.orig_w > 0 && reply.orig_h > 0);
            require(reply.format.size() < 64 && one_printable_line(reply.format));
            break;
        case Outcome::header:
            require(!asked.header_seen);
            require(reply.orig_w > 0 && reply.orig_h > 0);
            break;
        case Outcome::failed:
        case Outcome::out_of_memory:
        case Outcome::exhausted:
            // Cut to what the window shows, each character at most four bytes, and an ellipsis.
            require(reply.message.size() <= 4 * (lumaro::kMaxShownMessage + 1));
            break;
        case Outcome::fault:
            require(!reply.message.empty());
            break;
        case Outcome::limit:  // only the viewer finds these: a decoder's word for them is a fault
        case Outcome::crash:
        case Outcome::refused:
        case Outcome::closing:
            require(false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const std::uint8_t choice = data[0];
    lumaro::AskedPicture asked;
    asked.id = 7;
    asked.box_w = data[1] | (data[2] << 8);
    asked.box_h = data[3] | (data[4] << 8);
    asked.header_seen = (choice & 4) != 0;
    const std::size_t descriptors = (choice & 2) != 0 ? 1 : 0;
    std::vector<char> bytes(data + 5, data + size);
    const bool agreeing = (choice & 8) != 0;
    if (agreeing && (choice & 1) != 0) {
        lumaro::decoder::Hello hello{};
        bytes.resize(sizeof hello);
        std::memcpy(&hello, bytes.data(), sizeof hello);
        hello.version = lumaro::decoder::kProtocolVersion;
        std::memcpy(bytes.data(), &hello, sizeof hello);
    } else if (agreeing) {
        lumaro::decoder::ReplyHeader header{};
        bytes.resize(std::max(bytes.size(), sizeof header));
        std::memcpy(&header, bytes.data(), sizeof header);
        header.id = asked.id;
        header.message_size = static_cast<std::uint32_t>(bytes.size() - sizeof header);
        std::memcpy(bytes.data(), &header, sizeof header);
    }
    const std::span<const char> message(bytes.data(), bytes.size());
    if ((choice & 1) != 0) {
        const lumaro::CheckedHello hello = lumaro::check_hello(message, descriptors);
        require(hello.ok == hello.fault.empty());
        for (const auto& extension : hello.extensions) {
            require(extension.size() >= 2 && extension[0] == '.' && one_printable_line(extension));
        }
        if (hello.ok) require(descriptors == 0);
    } else {
        const lumaro::CheckedReply reply = lumaro::check_reply(message, descriptors, asked);
        check_passed(reply, asked);
        if (descriptors != 0) require(reply.kind == lumaro::Outcome::fault);
    }
    return 0;
}
