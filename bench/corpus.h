#pragma once

#include <vips/vips8>

#include <filesystem>
#include <string>
#include <vector>

namespace lumaro::bench {

struct CorpusFile {
    std::string label;  // "JPEG 24 MP"
    std::filesystem::path path;
};

// Photo-like test pictures, made once into `folder` and reused: 24-megapixel JPEG, PNG, WebP,
// TIFF, HEIC, AVIF and JPEG 2000; 6-megapixel BMP, TGA, PCX and PPM; a six-size ICO.
std::vector<CorpusFile> make_corpus(const std::filesystem::path& folder);

// Smooth colour fields with fine grain, so that encoders and decoders work about as hard as
// on a photograph (flat synthetic pictures compress and decode unrealistically fast), in memory.
vips::VImage photo_like(int w, int h, int seed = 0);

// Twenty different 24-megapixel photographs of one format ("jpg" or "png"), made once into
// a folder of their own under `folder`, which is returned.
std::filesystem::path make_photo_set(const std::filesystem::path& folder, const std::string& ext);

// The box every benchmark fits into: the image area of a maximised window on a laptop.
inline constexpr int kBoxW = 1068;
inline constexpr int kBoxH = 580;

}  // namespace lumaro::bench
