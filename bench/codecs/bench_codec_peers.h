#pragma once

// The bare codec peers the media benchmarks time our paths against, set up as our bindings set up their
// cores: spandsp's G.722 at 64 kbit/s fed the halved samples the ITU level handling gives the core, and
// libopus in VoIP mode, mono, with the binding's defaults (no complexity or bit rate set, no FEC, no
// DTX, VBR). Each encoder has already coded one silent frame, as our encoder path does for its
// keep-alive ticks, so the two sides' payloads can be compared from the first frame on.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <opus.h>

// After <cmath>: spandsp's telephony.h declares the rounding functions itself otherwise, and before
// g722.h, which needs its declarations.
// clang-format off
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
// clang-format on

namespace bench_peers {

inline std::vector<std::int16_t> halved(const std::vector<std::int16_t>& x) {
    std::vector<std::int16_t> h(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        h[i] = static_cast<std::int16_t>(x[i] / 2);
    return h;
}

// `frame` samples of silence coded first.
inline g722_encode_state_t* spandspG722Encoder(int frame) {
    g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
    std::vector<std::uint8_t> silence(static_cast<std::size_t>(frame / 2));
    const std::vector<std::int16_t> zeros(static_cast<std::size_t>(frame));
    g722_encode(s, silence.data(), zeros.data(), frame);
    return s;
}

struct OpusEncoderDeleter {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using OpusEncoderHandle = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;

struct OpusDecoderDeleter {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
using OpusDecoderHandle = std::unique_ptr<OpusDecoder, OpusDecoderDeleter>;

// `frame` samples of silence coded first, into a payload of at most `maximumPayload` bytes.
inline OpusEncoderHandle bareOpusEncoder(int rate, int frame, int maximumPayload) {
    int error = 0;
    OpusEncoderHandle e(opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error));
    opus_encoder_ctl(e.get(), OPUS_SET_INBAND_FEC(0));
    opus_encoder_ctl(e.get(), OPUS_SET_PACKET_LOSS_PERC(0));
    opus_encoder_ctl(e.get(), OPUS_SET_DTX(0));
    opus_encoder_ctl(e.get(), OPUS_SET_VBR(1));
    std::vector<std::uint8_t> silence(static_cast<std::size_t>(maximumPayload));
    const std::vector<opus_int16> zeros(static_cast<std::size_t>(frame));
    if (opus_encode(e.get(), zeros.data(), frame, silence.data(), maximumPayload) < 0)
        return nullptr;
    return e;
}

inline OpusDecoderHandle bareOpusDecoder(int rate) {
    int error = 0;
    return OpusDecoderHandle(opus_decoder_create(rate, 1, &error));
}

} // namespace bench_peers
