#pragma once

#include <string>
#include <vector>

namespace lumaro {

// The decoder program, found only where the viewer was installed: beside the viewer's own
// executable, or in the install's libexec folder beside its bin folder, both resolved from
// /proc/self/exe. No other path (a build folder, the current folder, PATH) is ever tried.
// Throws std::runtime_error when it is in neither place.
std::string installed_decoder();

// The command decoders are started with: the installed decoder, unless a test has set another
// program (and its arguments). Its generation changes with every change.
struct DecoderCommand {
    std::vector<std::string> argv;
    unsigned generation = 0;
};
DecoderCommand decoder_command();
unsigned decoder_command_generation();
void set_decoder_command(std::vector<std::string> argv);

}  // namespace lumaro
