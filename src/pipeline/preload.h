#pragma once

#include <array>
#include <cstddef>

namespace lumaro {

// Next, previous and next-but-one of `current` in a list of `total`, wrapping at both ends.
// Duplicates are kept: a short list names the same picture more than once.
inline std::array<std::size_t, 3> preload_indices(std::size_t current, std::size_t total) {
    return {(current + 1) % total, (current + total - 1) % total, (current + 2) % total};
}

}  // namespace lumaro
