#include "base/printable_text.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace lumaro {

namespace {

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The next character of `text` from `at`, which moves past it; U+FFFD for a byte that does not
// start a well-formed UTF-8 sequence (overlong forms and surrogates included).
char32_t next_character(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
        ++at;
        return 0xFFFD;
    }
    if (at + length > text.size()) {
        ++at;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            ++at;
            return 0xFFFD;
        }
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++at;
        return 0xFFFD;
    }
    at += length;
    return c;
}

}  // namespace

char32_t shown_as(char32_t c) {
    if (c < 0x20) return 0x2400 + c;      // U+2400 to U+241F: a line feed shows as U+240A
    if (c == 0x7F) return 0x2421;         // delete
    if (c == 0x85 || c == 0x2028) return 0x2424;  // next line, line separator
    if (c == 0x2029) return 0xB6;         // paragraph separator
    // The other C1 controls, and the characters that act on the text around them instead of
    // showing (Unicode's category Cf: bidirectional overrides and isolates, zero-width joiners,
    // tags): an override makes the rest of a name or a message read backwards.
    const auto type = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return 0xFFFD;
    return c;
}

std::string printable_text(std::string_view text, std::size_t max_characters) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t kept = 0; at < text.size(); ++kept) {
        if (kept == max_characters) {
            append_utf8(out, 0x2026);  // ellipsis
            break;
        }
        append_utf8(out, shown_as(next_character(text, at)));
    }
    return out;
}

}  // namespace lumaro
