#pragma once

#include <QString>

#include <string_view>

#include "base/printable_text.h"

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
    // Each character shown otherwise is in the first plane, a single UTF-16 unit, and so is
    // its symbol.
    for (QChar& c : text) c = QChar(static_cast<char16_t>(shown_as(c.unicode())));
    return text;
}

}  // namespace lumaro
