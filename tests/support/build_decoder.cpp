// Tests run from the build tree, where no decoder is installed beside them: they use the one
// this build made.

#include "pipeline/decoder_locator.h"

namespace {

const bool pointed_at_build = [] {
    lumaro::set_decoder_command({LUMARO_DECODER_PATH});
    return true;
}();

}  // namespace
