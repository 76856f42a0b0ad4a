// The viewer's doorway to the image pipeline: loading, and preparing the neighbours.

#include "app/lumaro_viewer.h"
#include "pipeline/image_loader.h"
#include "pipeline/preload.h"
#include "pipeline/status_numbers.h"

namespace lumaro {

LoadResult LumaroViewer::_load_and_resample(const std::filesystem::path& filepath, int container_w,
                                            int container_h) {
    return load_and_resample(image_cache, filepath, container_w, container_h);
}

std::string LumaroViewer::_format_file_size(std::uint64_t size_in_bytes) {
    return format_file_size(size_in_bytes);
}

void LumaroViewer::_trigger_predictive_preload(int container_w, int container_h) {
    if (filtered_image_files.empty() || current_index < 0) return;

    const auto total = filtered_image_files.size();
    for (std::size_t index : preload_indices(static_cast<std::size_t>(current_index), total)) {
        const auto& path = filtered_image_files[index];
        // Nothing records what is in flight: a key absent now is queued again, and the
        // task's own look-up skips the work if someone stored it meanwhile.
        if (image_cache.contains({path, container_w, container_h})) continue;
        executor->submit([this, path, container_w, container_h] {
            _load_and_resample(path, container_w, container_h);
        });
    }
}

}  // namespace lumaro
