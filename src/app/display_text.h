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
// the taller status line takes height from the picture; a bidirectional override makes the
// rest of the name, and what follows it on the line, read backwards. Each shows as a symbol
// instead.
inline QString display_text(std::string_view native) {
    const QString text = QString::fromUtf8(native.data(), static_cast<qsizetype>(native.size()));
    // By whole characters: some format characters (the tags) lie beyond the first plane.
    QList<uint> characters = text.toUcs4();
    for (uint& c : characters) c = shown_as(c);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()),
                             characters.size());
}

}  // namespace lumaro
