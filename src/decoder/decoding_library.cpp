#include "decoder/decoding_library.h"

#include <vips/vips8>

#include <mutex>
#include <stdexcept>
#include <string>

namespace lumaro::decoder {

void start_decoding_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("lumaro-decoder") != 0) {
            throw std::runtime_error("the image library could not start: " +
                                     std::string(vips_error_buffer()));
        }
        g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING,
                          [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        vips_cache_set_max(0);
        vips_concurrency_set(1);
    });
}

}  // namespace lumaro::decoder
