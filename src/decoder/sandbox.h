#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lumaro {

// Confines the calling process for good, as the decoder process does right after start-up:
// no core dumps; an address-space ceiling of `address_space_bytes` (a backstop against
// absurd reservations; the viewer watches the memory actually used); no new privileges and
// no capabilities; with Landlock, reading only the library and configuration folders that
// decoding opens, and writing nowhere; with seccomp, an allow-list of the system calls that
// decoding makes. What is already open stays usable. Returns what it could not apply (an old
// kernel without Landlock, say); throws when the rest cannot be applied.
std::vector<std::string> confine_decoder(std::size_t address_space_bytes);

}  // namespace lumaro
