#pragma once

#include <sys/types.h>

#include "base/unique_fd.h"
#include "pipeline/picture.h"
#include "pipeline/reply_check.h"

namespace lumaro {

// The memory the fitted pixels come back in. The viewer makes it, so that a decoder needs
// no memory file of its own; sealed against growing, so that a decoder can hold no more in it
// than the box's pixels. Throws DecodeFailure.
UniqueFd make_answer_memory(int box_w, int box_h);

// The answer memory becomes the picture's, without a copy; throws DecodeFailure when the
// decoder's answer cannot be used.
Picture map_answer(pid_t decoder, int memory, const CheckedReply& reply);

}  // namespace lumaro
