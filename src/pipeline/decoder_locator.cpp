/*
 * Builds two candidate paths from the target of the /proc/self/exe link, returns the first that is
 * executable, and otherwise throws with the reason.
 */
#include "pipeline/decoder_locator.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace lumaro {

std::string installed_decoder() {
    std::error_code error;
    const auto bin = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    if (error) throw std::runtime_error("The decoder could not be looked for: " + error.message());
    // For a viewer at /opt/v/bin/viewer these are /opt/v/bin/lumaro-decoder and
    // /opt/v/libexec/lumaro-viewer/lumaro-decoder. The ".." is folded in the text of the path,
    // without asking the file system.
    const std::filesystem::path candidates[] = {
        (bin / "lumaro-decoder").lexically_normal(),
        (bin / ".." / "libexec" / "lumaro-viewer" / "lumaro-decoder").lexically_normal()};
    for (const auto& candidate : candidates) {
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // Say why the first one that is there cannot be run; or where it was looked for.
    for (const auto& candidate : candidates) {
        if (access(candidate.c_str(), F_OK) == 0) {
            // Asked again only for its errno: the F_OK test just succeeded, and the message needs
            // the reason why X_OK fails.
            access(candidate.c_str(), X_OK);
            throw std::runtime_error("The decoder " + candidate.string() + " cannot be run: " +
                                     std::error_code(errno, std::generic_category()).message());
        }
    }
    throw std::runtime_error("The decoder is not installed: neither " + candidates[0].string() +
                             " nor " + candidates[1].string() + " exists");
}

}  // namespace lumaro
