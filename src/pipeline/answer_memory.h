#pragma once

#include <sys/types.h>

#include <functional>

#include "base/unique_fd.h"
#include "pipeline/picture.h"
#include "pipeline/reply_check.h"

namespace lumaro {

// The memory the fitted pixels come back in. The viewer makes it, so that a decoder needs
// no memory file of its own; sealed against growing, so that a decoder can hold no more in it
// than the box's pixels. Throws DecodeFailure.
UniqueFd make_answer_memory(int box_w, int box_h);

// The answer memory becomes the picture's, without a copy; throws DecodeFailure when the
// decoder's answer cannot be used, or the decoder still holds the memory in any way.
Picture map_answer(pid_t decoder, int memory, const CheckedReply& reply);

// Seals the memory against every change. The kernel refuses the write seal with EBUSY while
// anything pins its pages (migration under memory pressure, a splice in flight), after
// waiting about a fifth of a second for them itself; such a refusal passes, so it is tried
// again, up to kSealTries in all, `between_tries` in between. Returns 0, or the errno of the
// last try.
inline constexpr int kSealTries = 3;
void wait_for_pins();
int seal_against_change(int memory, const std::function<void()>& between_tries = wait_for_pins);

}  // namespace lumaro
