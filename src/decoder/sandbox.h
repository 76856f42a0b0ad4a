#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lumaro {

// Confines the calling process for good, as the decoder process does right after start-up:
// no core dumps; an address-space limit of `memory_bytes`; no new privileges; with Landlock,
// read access to the system's own folders only (libraries, configuration) and no writing
// anywhere; with seccomp, no sockets, no new processes or programs, no writing, creating,
// renaming or removing files. What is already open stays usable. Returns what it could not
// apply (an old kernel without Landlock, say); throws when seccomp cannot be applied.
std::vector<std::string> confine_decoder(std::size_t memory_bytes);

}  // namespace lumaro
