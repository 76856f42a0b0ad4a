#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro {

struct FormatDescription {
    std::string_view extension;  // lower case, with its leading dot
    std::string_view description;
};

// The formats the viewer deals with at all; what the image library cannot read is dropped.
inline constexpr std::array<FormatDescription, 15> COMMON_FORMAT_DESCRIPTIONS{{
    {".avif", "AV1 Image File Format (Modern high-efficiency web graphics)"},
    {".bmp", "Bitmap Image File (Uncompressed raster graphic)"},
    {".heic", "High Efficiency Image Container (Apple photo format)"},
    {".ico", "Windows Icon File format"},
    {".jfif", "JPEG File Interchange Format (Standard compressed digital photo)"},
    {".jpg", "Joint Photographic Experts Group (Digital photos)"},
    {".jpeg", "Joint Photographic Experts Group (Digital photos)"},
    {".jp2", "JPEG 2000 Wavelet-compressed image format"},
    {".pcx", "ZSoft PC Paintbrush Bitmap Graphic"},
    {".png", "Portable Network Graphics (Lossless raster with alpha transparency)"},
    {".ppm", "Portable Pixel Map (Netpbm color image format)"},
    {".tga", "Truevision Targa Graphic Format (Popular in 3D/gaming)"},
    {".tif", "Tagged Image File Format (High-quality print graphic)"},
    {".tiff", "Tagged Image File Format (High-quality print graphic)"},
    {".webp", "Web Picture format (Google efficient web image codec)"},
}};

inline constexpr std::string_view ALL_SUPPORTED_MASK = "*.* (All Supported)";

// The table's extensions that `library_extensions` holds, in code-point order.
std::vector<std::string> supported_extensions(const std::set<std::string>& library_extensions);

// "*.* (All Supported)" followed by "*" + each extension, in order.
std::vector<std::string> format_masks(const std::vector<std::string>& supported_exts);

// Empty when the table has no such extension.
std::string_view format_description(std::string_view extension);

}  // namespace lumaro
