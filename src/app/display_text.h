#pragma once

#include <QString>

#include <string_view>

namespace lumaro {

// Paths stay native bytes; only what is shown becomes text. Bytes that are not UTF-8
// show as U+FFFD, while the path itself keeps them for opening the file.
inline QString display_text(std::string_view native) {
    return QString::fromUtf8(native.data(), static_cast<qsizetype>(native.size()));
}

}  // namespace lumaro
