// Tests run from the build tree, where no decoder is installed beside them: their decoder
// service, which lives as long as the test program, uses the one this build made.

#include "pipeline/decoder_service.h"

namespace {

lumaro::DecoderService decoders({.command = {LUMARO_DECODER_PATH}});

}  // namespace
