#pragma once

// libavcodec's HEVC decoder as the decoder uses it, where libheif is older than 1.16 (the
// only stacks that link it): the one home of its settings and of how a stream is decoded.
// Included by hevc_threads.cpp and hevc_reader.cpp, beside it.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <span>
#include <vector>

#include "base/c_handle.h"

namespace lumaro::decoder::hevc {

void free_decoder(AVCodecContext* decoder);
void free_frame(AVFrame* frame);
// What owns a decoder and a frame.
using Decoder = CHandle<AVCodecContext, free_decoder>;
using Frame = CHandle<AVFrame, free_frame>;

// A decoder that takes damage for an error, never outputting a picture with whatever it made of
// it, and decodes an encoder's wavefront rows (x265 writes them by default) on `threads`
// threads (1: on the caller's). Its log is silenced: its words would go to the decoder's
// standard error, and its failures are told by their result. Null when it cannot start.
Decoder open_decoder(int threads);

// The stream's NAL units each after a start code, as the decoder takes them.
void append_nal(std::vector<std::uint8_t>& stream, std::span<const std::uint8_t> nal);

enum class Decoded { picture, damaged, no_picture, out_of_memory };

// Every picture of `stream` decoded; the last one left in `last`. The decoder is ready for the
// next stream afterwards.
Decoded decode_stream(AVCodecContext* decoder, std::span<const std::uint8_t> stream, AVFrame* last);

}  // namespace lumaro::decoder::hevc
