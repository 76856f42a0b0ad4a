#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "pipeline/picture.h"

namespace lumaro {

// One picture fitted to one box. Built complete, never changed, shared read-only.
struct ImagePayload {
    Picture display_img;
    int orig_w = 0;
    int orig_h = 0;
    int zoom_pct = 100;
    std::string format;
    std::string size;
    std::string filename;  // native bytes of the base name
};

using PayloadPtr = std::shared_ptr<const ImagePayload>;

struct CacheKey {
    std::filesystem::path filepath;
    int container_w = 0;
    int container_h = 0;

    bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
    std::size_t operator()(const CacheKey& key) const noexcept {
        std::size_t h = std::hash<std::string>{}(key.filepath.native());
        h ^= std::hash<long long>{}((static_cast<long long>(key.container_w) << 32) ^
                                    key.container_h) +
             0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

// A fitted picture, or the message of the failure that ended the load.
struct LoadResult {
    PayloadPtr payload;  // null on failure
    std::string error;

    bool ok() const { return payload != nullptr; }
    static LoadResult success(PayloadPtr p) { return {std::move(p), {}}; }
    static LoadResult failure(std::string message) { return {nullptr, std::move(message)}; }
};

}  // namespace lumaro
