#include "pipeline/decoder_locator.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace lumaro {

namespace {

std::mutex command_mutex;
std::vector<std::string> command_override;
unsigned command_generation = 0;

}  // namespace

std::string installed_decoder() {
    std::error_code error;
    const auto bin = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    if (error) throw std::runtime_error("The decoder was not found: " + error.message());
    for (const auto& candidate : {bin / "lumaro-decoder", bin / ".." / "libexec" / "lumaro-viewer" / "lumaro-decoder"}) {
        if (access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal();
    }
    throw std::runtime_error("The decoder (lumaro-decoder) is not installed beside the viewer");
}

DecoderCommand decoder_command() {
    std::lock_guard guard(command_mutex);
    if (!command_override.empty()) return {command_override, command_generation};
    return {{installed_decoder()}, command_generation};
}

unsigned decoder_command_generation() {
    std::lock_guard guard(command_mutex);
    return command_generation;
}

void set_decoder_command(std::vector<std::string> argv) {
    std::lock_guard guard(command_mutex);
    command_override = std::move(argv);
    ++command_generation;
}

}  // namespace lumaro
