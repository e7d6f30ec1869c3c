// The audio decoder path per 20 ms packet (packet in, one 20 ms read out, as a call runs it) beside the
// bare codec decoding the same payload, for G.711 µ-law and Opus: what the jitter-buffer queue, the
// consolidated input and the statistics add to decoding. Each side keeps its state across iterations
// as a call keeps its decoder; the path's samples are checked equal to the bare decoder's before timing.

#include "Rtp_AudioDecoder.h"
#include "Rtp_CodecInfo.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using Rtp::Private::AudioDecoderBasic;
using Rtp::Private::AudioDecoderShared;
using Rtp::Private::ReceivedRtpPacket;

struct Stream {
    std::int32_t clockRate = 8000;
    std::int32_t sampleRate = 8000;
    std::int32_t frame = 160;
    std::vector<std::vector<std::uint8_t>> payloads; // one second
};

// One second of a 440 Hz tone with a slow envelope, loud enough that no frame counts as silent.
Stream encode(std::int32_t payloadNumber, const Rtp::MediaParameters& parameters) {
    Stream s;
    const auto info = Rtp::Codec::createAudioCodecInfo(payloadNumber);
    auto encoder = info->audioCodecInfoCreateEncoder(parameters);
    s.clockRate = info->clockRate();
    s.sampleRate = info->audioCodecInfoSampleRate(parameters);
    s.frame = encoder->frameSize();
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(s.frame));
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(encoder->maximumPayloadSize()));
    for (std::int32_t f = 0; f < 50; ++f) {
        for (std::int32_t i = 0; i < s.frame; ++i) {
            const double t = double(f * s.frame + i) / s.sampleRate;
            pcm[static_cast<std::size_t>(i)] = static_cast<std::int16_t>((6000 + 3000 * std::sin(6.28 * t)) *
                                                                         std::sin(2 * 3.14159265 * 440 * t));
        }
        const std::int32_t n = encoder->audioEncoderEncode(buffer, pcm);
        s.payloads.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return s;
}

Rtp::MediaParameters parametersOf(std::int32_t payloadNumber) {
    Rtp::MediaParameters p;
    p.AudioPlc = Rtp::Plc::Enabled;
    (void)payloadNumber;
    return p;
}

bool checkEqual(std::int32_t payloadNumber);

void BM_DecoderPath(benchmark::State& state) {
    const auto payloadNumber = static_cast<std::int32_t>(state.range(0));
    if (!checkEqual(payloadNumber)) {
        state.SkipWithError("the path's samples differ from the bare decoder's");
        return;
    }
    const Rtp::MediaParameters parameters = parametersOf(payloadNumber);
    const Stream s = encode(payloadNumber, parameters);
    const auto info = Rtp::Codec::createAudioCodecInfo(payloadNumber);
    AudioDecoderShared shared;
    AudioDecoderBasic path(shared, s.clockRate, s.sampleRate, parameters, {},
                           info->audioCodecInfoCreateDecoder(parameters));
    std::vector<std::int16_t> out(static_cast<std::size_t>(s.frame));
    std::uint32_t seq = 0;
    std::int64_t now = 1'700'000'000'000'000;
    const auto units = static_cast<std::uint32_t>(std::int64_t{s.clockRate} * s.frame / s.sampleRate);
    auto tick = [&] {
        const auto& payload = s.payloads[seq % s.payloads.size()];
        ReceivedRtpPacket p;
        p.extendedSequence = seq;
        p.timestamp = seq * units;
        p.ssrc = 1;
        p.payload = payload.data();
        p.payloadLength = static_cast<std::int32_t>(payload.size());
        p.arrivalUs = now;
        path.packetSinkWrite(p);
        now += 20000;
        ++seq;
        return path.audioDataSourceRead(s.sampleRate, out.data(), s.frame, s.frame,
                                        krel::time::to_ntp(krel::time::timestamp{now}));
    };
    // Past the buffering, the path's frames are the bare decoder's (same decoder, same order).
    for (int i = 0; i < 200; ++i)
        tick();
    for (auto _ : state)
        benchmark::DoNotOptimize(tick());
    state.SetItemsProcessed(state.iterations());
}

void BM_BareDecoder(benchmark::State& state) {
    const auto payloadNumber = static_cast<std::int32_t>(state.range(0));
    const Rtp::MediaParameters parameters = parametersOf(payloadNumber);
    const Stream s = encode(payloadNumber, parameters);
    const auto info = Rtp::Codec::createAudioCodecInfo(payloadNumber);
    auto decoder = info->audioCodecInfoCreateDecoder(parameters);
    std::vector<std::int16_t> out(static_cast<std::size_t>(s.frame));
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& payload = s.payloads[i++ % s.payloads.size()];
        const std::int32_t n = decoder->audioDecoderFrameSize(payload);
        benchmark::DoNotOptimize(
            decoder->audioDecoderDecode(std::span<std::int16_t>(out.data(), std::size_t(n)), payload));
    }
    state.SetItemsProcessed(state.iterations());
}

// The path's output past its buffering equals the bare decoder's, packet for packet; checked once.
bool checkEqual(std::int32_t payloadNumber) {
    const Rtp::MediaParameters parameters = parametersOf(payloadNumber);
    const Stream s = encode(payloadNumber, parameters);
    const auto info = Rtp::Codec::createAudioCodecInfo(payloadNumber);
    AudioDecoderShared shared;
    AudioDecoderBasic path(shared, s.clockRate, s.sampleRate, parameters, {},
                           info->audioCodecInfoCreateDecoder(parameters));
    auto bare = info->audioCodecInfoCreateDecoder(parameters);
    std::vector<std::int16_t> got, want;
    std::vector<std::int16_t> block(static_cast<std::size_t>(s.frame));
    const auto units = static_cast<std::uint32_t>(std::int64_t{s.clockRate} * s.frame / s.sampleRate);
    for (std::uint32_t seq = 0; seq < 40; ++seq) {
        const auto& payload = s.payloads[seq];
        ReceivedRtpPacket p;
        p.extendedSequence = seq;
        p.timestamp = seq * units;
        p.ssrc = 1;
        p.payload = payload.data();
        p.payloadLength = static_cast<std::int32_t>(payload.size());
        p.arrivalUs = 1'700'000'000'000'000 + std::int64_t{seq} * 20000;
        path.packetSinkWrite(p);
        bare->audioDecoderDecode(block, payload);
        want.insert(want.end(), block.begin(), block.end());
    }
    // Drain everything queued (no concealment needed beyond the required count of 0).
    std::vector<std::int16_t> all(static_cast<std::size_t>(s.frame) * 60);
    const std::int32_t n = path.audioDataSourceRead(
        s.sampleRate, all.data(), static_cast<std::int32_t>(all.size()), 0, krel::time::ntp_timestamp{});
    got.assign(all.begin(), all.begin() + n);
    return got == want;
}

BENCHMARK(BM_DecoderPath)->Arg(0)->Arg(103)->ArgName("payload");
BENCHMARK(BM_BareDecoder)->Arg(0)->Arg(103)->ArgName("payload");

} // namespace
