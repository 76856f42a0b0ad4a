#pragma once

// Writing the boxes of a HEIF file, for fixtures the tests (and benchmarks) put together by
// hand. `Bytes` is any byte container: std::string or std::vector<std::uint8_t>.

#include <cstdint>
#include <string_view>

// GCC 12 at -O3 takes the small appends below for writes past a vector's end (a false
// positive of -Wstringop-overflow and -overread on std::vector growth).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

namespace lumaro::test::heif_writer {

// `value` big-endian in `size` bytes.
template <class Bytes>
void put(Bytes& out, std::uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) {
        out.push_back(static_cast<typename Bytes::value_type>((value >> (8 * i)) & 0xff));
    }
}
template <class Bytes>
void put(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}
template <class Bytes>
void put(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

template <class Bytes>
Bytes box(std::string_view type, const Bytes& body) {
    Bytes out;
    out.reserve(body.size() + 8);
    put(out, body.size() + 8, 4);
    put(out, type);
    put(out, body);
    return out;
}
template <class Bytes>
Bytes full_box(std::string_view type, int version, std::uint32_t flags, const Bytes& body) {
    Bytes head;
    put(head, (std::uint64_t{static_cast<std::uint8_t>(version)} << 24) | flags, 4);
    put(head, body);
    return box(type, head);
}

}  // namespace lumaro::test::heif_writer

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
