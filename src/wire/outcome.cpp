/*
 * Builds the user's sentence for an outcome: shortages of memory or threads put a prefix before
 * the detail, closing ignores it, and others return it unchanged.
 */
#include "wire/outcome.h"

namespace lumaro {

std::string outcome_message(Outcome outcome, std::string_view detail) {
    switch (outcome) {
        case Outcome::out_of_memory:
            return "The decoder ran out of memory: " + std::string(detail);
        case Outcome::exhausted:
            return "The decoder could not start a thread: " + std::string(detail);
        case Outcome::closing:
            return "The viewer is closing";
        default:
            return std::string(detail);
    }
}

}  // namespace lumaro
