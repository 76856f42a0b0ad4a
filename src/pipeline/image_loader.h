#pragma once

#include <filesystem>

#include "pipeline/image_payload.h"
#include "pipeline/render_cache.h"

namespace lumaro {

// The one place a picture file is opened. Returns the cached record for the key when there
// is one; otherwise reads the file's size, decodes and fits the picture, stores the record
// and returns it. Every failure comes back as a value carrying the file system's or the
// image library's own message; failures are never stored. Safe on any thread.
LoadResult load_and_resample(RenderCache& cache, const std::filesystem::path& filepath,
                             int container_w, int container_h);

}  // namespace lumaro
