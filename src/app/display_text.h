#pragma once

#include <QString>

#include <string_view>

namespace lumaro {

// Paths stay native bytes; only what is shown becomes text. Bytes that are not UTF-8
// show as U+FFFD, while the path itself keeps them for opening the file.
//
// A name may also hold control characters and line or paragraph separators. Shown as they
// are, a line break gives a one-line label (the status line, a list row) a second line, and
// the taller status line takes height from the picture. They show as the symbols Unicode
// keeps for them instead.
inline QString display_text(std::string_view native) {
    QString text = QString::fromUtf8(native.data(), static_cast<qsizetype>(native.size()));
    for (QChar& c : text) {
        const char16_t code = c.unicode();
        if (code < 0x20) {
            c = QChar(static_cast<char16_t>(0x2400 + code));  // ␀ to ␟: ␊ for a line feed
        } else if (code == 0x7f) {
            c = QChar(u'\u2421');  // ␡
        } else if (code == 0x85 || code == 0x2028) {
            c = QChar(u'\u2424');  // ␤: next line, line separator
        } else if (code == 0x2029) {
            c = QChar(u'\u00b6');  // ¶: paragraph separator
        }
    }
    return text;
}

}  // namespace lumaro
