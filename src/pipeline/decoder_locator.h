#pragma once

#include <string>

namespace lumaro {

// The decoder program, found only where the viewer was installed: beside the viewer's own
// executable, or in the install's libexec folder beside its bin folder, both resolved from
// /proc/self/exe. No other path (a build folder, the current folder, PATH) is ever tried.
// Throws std::runtime_error when it is in neither place.
std::string installed_decoder();

}  // namespace lumaro
