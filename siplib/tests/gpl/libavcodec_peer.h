#pragma once

// libavcodec's speech decoders as test peers. Debian builds libavcodec under the GPL, so only the suite
// that carries the GPL peers (siplib_gpl_peer_tests) includes this header.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace codec_test {

// A libavcodec decoder over consecutive packets of `packet_size` bytes (mono, 8 kHz, 16-bit output); a
// nonzero block_align is set on the context (iLBC takes its mode from it). Empty when libavcodec lacks
// the decoder.
inline std::vector<std::int16_t> libavcodec_decode(AVCodecID id, const std::vector<std::uint8_t>& bytes,
                                                   std::size_t packet_size, int block_align = 0) {
    std::vector<std::int16_t> out;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr)
        return out;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = 8000;
    if (block_align != 0)
        context->block_align = block_align;
    av_channel_layout_default(&context->ch_layout, 1);
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        return out;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (std::size_t at = 0; at + packet_size <= bytes.size(); at += packet_size) {
        av_new_packet(packet, static_cast<int>(packet_size));
        std::copy_n(bytes.begin() + std::ptrdiff_t(at), packet_size, packet->data);
        if (avcodec_send_packet(context, packet) == 0) {
            while (avcodec_receive_frame(context, frame) == 0) {
                const auto* data = reinterpret_cast<const std::int16_t*>(frame->data[0]);
                if (frame->format == AV_SAMPLE_FMT_S16 || frame->format == AV_SAMPLE_FMT_S16P)
                    out.insert(out.end(), data, data + frame->nb_samples);
                av_frame_unref(frame);
            }
        }
        av_packet_unref(packet);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return out;
}

} // namespace codec_test
