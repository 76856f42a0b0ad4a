#include "pipeline/image_loader.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "pipeline/decoder_client.h"
#include "pipeline/status_numbers.h"
#include "base/unique_fd.h"

namespace lumaro {

LoadResult load_and_resample(RenderCache& cache, const std::filesystem::path& filepath,
                             int container_w, int container_h) {
    const CacheKey key{filepath, container_w, container_h};
    if (auto cached = cache.look_up(key)) {
        return LoadResult::success(std::move(cached));
    }

    // The size first: a file that has vanished fails here, before the image library.
    std::error_code error;
    const auto bytes = std::filesystem::file_size(filepath, error);
    if (error) {
        return LoadResult::failure(error.message());
    }

    // Opened here, in the viewer, and handed over: the decoder process cannot open files.
    const UniqueFd file(open(filepath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return LoadResult::failure(std::error_code(errno, std::generic_category()).message());
    }

    try {
        FittedPicture fitted = decode_isolated(file.get(), container_w, container_h);
        auto payload = std::make_shared<ImagePayload>();
        payload->zoom_pct = zoom_percent(fitted.picture.width(), fitted.orig_w);
        payload->display_img = std::move(fitted.picture);
        payload->orig_w = fitted.orig_w;
        payload->orig_h = fitted.orig_h;
        payload->format = fitted.format.empty() ? "Unknown" : std::move(fitted.format);
        payload->size = format_file_size(bytes);
        payload->filename = filepath.filename().native();

        PayloadPtr record = std::move(payload);
        cache.store(key, record);
        return LoadResult::success(std::move(record));
    } catch (const std::exception& e) {
        return LoadResult::failure(e.what());
    } catch (...) {
        return LoadResult::failure("unknown failure");
    }
}

}  // namespace lumaro
