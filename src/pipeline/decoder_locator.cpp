#include "pipeline/decoder_locator.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace lumaro {

std::string installed_decoder() {
    std::error_code error;
    const auto bin = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    if (error) throw std::runtime_error("The decoder was not found: " + error.message());
    for (const auto& candidate : {bin / "lumaro-decoder", bin / ".." / "libexec" / "lumaro-viewer" / "lumaro-decoder"}) {
        if (access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal();
    }
    throw std::runtime_error("The decoder (lumaro-decoder) is not installed beside the viewer");
}

}  // namespace lumaro
