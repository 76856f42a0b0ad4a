#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumaro::decoder {

// Which of the decoder's readers a format goes to.
enum class Reader { heif, jpeg, jpeg2000, png, webp, tiff, bmp, ico, pcx, pnm, tga };

// One format the decoder reads: the file extensions that name it, its name, the reader its
// files go to, and how its files are recognised by their content (never by their name).
struct FormatRow {
    std::array<std::string_view, 3> extensions;  // lower case with the dot; unused ones empty
    std::string_view name;
    Reader reader;
    bool (*sniff)(std::span<const std::uint8_t> head);
};

// Every format the decoder knows, in the order their signatures are tried.
std::span<const FormatRow> format_table();

// The row whose signature the file starts with, or null when the file is in none of them.
const FormatRow* sniff_format(std::span<const std::uint8_t> file);

// Whether the reader is there: libraries and plugins found at run time may lack one.
bool reader_available(Reader reader);

// The extensions of every row whose reader is available, space-separated, in table order.
std::string readable_extensions();

}  // namespace lumaro::decoder
