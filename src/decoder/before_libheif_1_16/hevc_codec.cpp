/*
 * Decodes HEVC through libavcodec, strictly: a stream with any reported error counts as damaged
 * instead of giving a flawed picture. NAL units are joined into one stream with append_nal, and
 * decode_stream sends that as a single packet and keeps the last frame. The decoder is flushed
 * after each stream, so that it can take another.
 */
#include "decoder/before_libheif_1_16/hevc_codec.h"

extern "C" {
#include <libavutil/log.h>
}

#include <climits>
#include <cstring>

namespace lumaro::decoder::hevc {

namespace {
// av_packet_free wants the pointer's address and nulls it; here that touches only the local copy.
void free_packet(AVPacket* packet) { av_packet_free(&packet); }
}  // namespace

void free_decoder(AVCodecContext* decoder) { avcodec_free_context(&decoder); }
void free_frame(AVFrame* frame) { av_frame_free(&frame); }

Decoder open_decoder(int threads) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr) return nullptr;
    Decoder decoder(avcodec_alloc_context3(codec));
    if (!decoder) return nullptr;
    decoder->thread_count = threads;
    // Slice threads share the work within one picture; frame threads would hold pictures back.
    decoder->thread_type = FF_THREAD_SLICE;
    decoder->err_recognition = AV_EF_EXPLODE;
    decoder->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return nullptr;
    return decoder;
}

void append_nal(std::vector<std::uint8_t>& stream, std::span<const std::uint8_t> nal) {
    constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
    stream.insert(stream.end(), std::begin(kStartCode), std::end(kStartCode));
    stream.insert(stream.end(), nal.begin(), nal.end());
}

Decoded decode_stream(AVCodecContext* decoder, std::span<const std::uint8_t> stream,
                      AVFrame* last) {
    av_frame_unref(last);
    // Packet sizes are int, and av_new_packet adds padding on top.
    if (stream.size() > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return Decoded::damaged;
    const CHandle<AVPacket, free_packet> packet(av_packet_alloc());
    const Frame received(av_frame_alloc());
    if (!packet || !received || av_new_packet(packet.get(), static_cast<int>(stream.size())) < 0) {
        return Decoded::out_of_memory;
    }
    std::memcpy(packet->data, stream.data(), stream.size());
    const int sent = avcodec_send_packet(decoder, packet.get());
    avcodec_send_packet(decoder, nullptr);  // the end: what is held back comes out
    Decoded result = Decoded::no_picture;
    for (;;) {
        const int got = avcodec_receive_frame(decoder, received.get());
        if (got == AVERROR_EOF) break;
        if (got < 0 || received->decode_error_flags != 0 ||
            (received->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
            result = Decoded::damaged;
            break;
        }
        // Each new frame replaces the one before, so the last one out remains.
        av_frame_unref(last);
        av_frame_move_ref(last, received.get());
        result = Decoded::picture;
    }
    // After the end was signalled, the decoder refuses new packets until it is flushed.
    avcodec_flush_buffers(decoder);
    // A refused packet outweighs whatever frames came out, so `last` counts only when the result
    // is `picture`.
    return sent < 0 ? Decoded::damaged : result;
}

}  // namespace lumaro::decoder::hevc
