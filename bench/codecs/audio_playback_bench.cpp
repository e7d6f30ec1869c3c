// The audio hub's playback side: one second of 20 ms device reads at 48 kHz while N calls on G.722
// each deliver a packet per read, so every read decodes N streams, converts each from 16 kHz and
// mixes them.

#include "Rtp_Audio.h"
#include "Rtp_Codec_Basic.h"
#include "bench_speech.h"
#include "krel_time.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr int deviceRate = 48000;
constexpr int read = deviceRate / 50;
constexpr int frame = 320; // 20 ms at 16 kHz
constexpr int packets = 50;

class NullSink final : public Rtp::Private::IPayloadSink {
public:
    bool payloadSinkReady() override { return true; }
    void payloadSinkWrite(bool, std::uint32_t, const std::uint8_t*, std::int32_t) override {}
    std::int32_t payloadSinkWriteDTMF(std::uint32_t, std::uint8_t, bool) override { return 0; }
    void payloadSinkTick(bool, std::uint32_t, const std::uint8_t*, std::int32_t, bool) override {}
};

class Device final : public Rtp::Bridge::IAudioDevice {
public:
    std::unique_ptr<Rtp::Bridge::IAudioDeviceHandle> audioDeviceOpen(std::int32_t, Rtp::Bridge::IAudioDataSink&,
                                                                     Rtp::Bridge::IAudioDataSource&) override {
        return std::make_unique<Rtp::Bridge::IAudioDeviceHandle>();
    }
};

// One second of speech as G.722 payloads.
const std::vector<std::vector<std::uint8_t>>& payloads() {
    static const std::vector<std::vector<std::uint8_t>> out = [] {
        const auto speech = bench_speech::render("audio_playback", 16000, packets * frame, 20);
        Rtp::Codec::G722::Info info;
        Rtp::MediaParameters parameters;
        auto encoder = info.audioCodecInfoCreateEncoder(parameters);
        std::vector<std::vector<std::uint8_t>> p;
        for (int i = 0; i < packets; ++i) {
            std::vector<std::uint8_t> payload(static_cast<std::size_t>(encoder->maximumPayloadSize()));
            const std::int32_t n = encoder->audioEncoderEncode(
                payload, std::span<const std::int16_t>(speech.data() + static_cast<std::ptrdiff_t>(i) * frame, frame));
            payload.resize(static_cast<std::size_t>(n));
            p.push_back(std::move(payload));
        }
        return p;
    }();
    return out;
}

void BM_AudioHub_PlaybackMix(benchmark::State& state) {
    const auto calls = static_cast<std::size_t>(state.range(0));
    Device device;
    Rtp::AudioCodecList codecs;
    codecs.push_back(krel::make_shared<Rtp::Codec::G722::Info>());
    Rtp::Private::AudioIo::AudioIo hub(device, std::move(codecs));
    NullSink sink;
    std::vector<std::unique_ptr<Rtp::Private::AudioIo::Session>> sessions;
    for (std::size_t i = 0; i < calls; ++i) {
        Rtp::Private::AudioIo::SessionParameters p;
        p.sinkPayloadName = krel::string("G722/8000");
        p.downstream = &sink;
        sessions.push_back(hub.createSession(std::move(p)));
    }
    const auto& coded = payloads();
    std::vector<std::int16_t> out(read);
    std::uint32_t sequence = 0;
    for (auto _ : state) {
        for (int i = 0; i < packets; ++i, ++sequence) {
            for (std::size_t c = 0; c < calls; ++c) {
                Rtp::Private::ReceivedRtpPacket packet;
                packet.payloadType = 9;
                packet.extendedSequence = sequence;
                packet.timestamp = sequence * 160;
                packet.ssrc = static_cast<std::uint32_t>(c + 1);
                packet.payload = coded[static_cast<std::size_t>(i)].data();
                packet.payloadLength = static_cast<std::int32_t>(coded[static_cast<std::size_t>(i)].size());
                sessions[c]->packetSinkWrite(packet);
            }
            benchmark::DoNotOptimize(hub.audioDataSourceRead(deviceRate, out.data(), read, read,
                                                             krel::time::to_ntp(krel::time::now())));
        }
    }
    state.SetItemsProcessed(state.iterations() * deviceRate);
}

} // namespace

BENCHMARK(BM_AudioHub_PlaybackMix)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
