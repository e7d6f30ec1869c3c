// The audio hub's conference mixing: one 20 ms captured frame for a three-member group, each member's
// decoded audio put in its ring as the playback path does, then the microphone and the members summed
// once and each member's mix minus encoded by its own encoder. Two forms: G.711 mu-law with capture at
// 8000 (nothing converted) and G.722 with capture at 48000 (each member's mix converted to 16000).
// Before timing, member A's payloads are decoded and checked by Goertzel to carry B and C and not A.

#include "Rtp_Audio_Groups.h"
#include "Rtp_Codec_Basic.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using Rtp::Private::AudioIo::Session;

class RecordingSink final : public Rtp::Private::IPayloadSink {
public:
    bool payloadSinkReady() override { return true; }
    void payloadSinkWrite(bool, std::uint32_t, const std::uint8_t* payload, std::int32_t length) override {
        std::memcpy(_packet, payload, static_cast<std::size_t>(length));
        benchmark::DoNotOptimize(_packet);
        if (record)
            payloads.emplace_back(payload, payload + length);
    }
    std::int32_t payloadSinkWriteDTMF(std::uint32_t, std::uint8_t, bool) override { return 0; }
    void payloadSinkTick(bool, std::uint32_t, const std::uint8_t*, std::int32_t, bool) override {}

    bool record = false;
    std::vector<std::vector<std::uint8_t>> payloads;

private:
    std::uint8_t _packet[1500];
};

class Device final : public Rtp::Bridge::IAudioDevice {
public:
    std::unique_ptr<Rtp::Bridge::IAudioDeviceHandle> audioDeviceOpen(std::int32_t, Rtp::Bridge::IAudioDataSink&,
                                                                     Rtp::Bridge::IAudioDataSource&) override {
        return std::make_unique<Rtp::Bridge::IAudioDeviceHandle>();
    }
};

// One second of a tone at `rate`, looped block by block (a whole number of periods per second).
std::vector<std::int16_t> tone(double frequency, std::int32_t rate) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(
            std::lround(6000 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate)));
    return s;
}

double toneLevel(const std::vector<std::int16_t>& x, double frequency, double rate) {
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (const std::int16_t v : x) {
        const double s0 = v / 32768.0 + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / static_cast<double>(x.size());
}

struct Conference {
    static constexpr double frequencies[3] = {500, 1000, 1500};
    static constexpr double micFrequency = 2000;

    Conference(krel::shared_ptr<const Rtp::Bridge::IAudioCodecInfo> codec, std::int32_t captureRate)
        : rate(captureRate), hub(device, codecs(codec)), mic(tone(micFrequency, captureRate)) {
        for (int i = 0; i < 3; ++i) {
            Rtp::Private::AudioIo::SessionParameters p;
            p.sinkPayloadName = krel::string(codec->encodingName());
            p.codecOptions.AudioPacketTimeInMilliSeconds = 20;
            p.downstream = &sinks[i];
            sessions[i] = hub.createSession(std::move(p));
            sessions[i]->concludeEarlySession();
            incoming[i] = tone(frequencies[i], captureRate);
        }
        sessions[1]->joinGroupOf(*sessions[0]);
        sessions[2]->joinGroupOf(*sessions[0]);
        group = sessions[0]->group();
    }

    static Rtp::AudioCodecList codecs(krel::shared_ptr<const Rtp::Bridge::IAudioCodecInfo> codec) {
        Rtp::AudioCodecList list;
        list.push_back(std::move(codec));
        return list;
    }

    // One 20 ms frame: the members' rings fed, then the capture block mixed and encoded.
    void frame() {
        const std::size_t n = static_cast<std::size_t>(rate / 50);
        const std::span<const std::int16_t> at(mic.data() + position, n);
        for (int i = 0; i < 3; ++i)
            group->writeIncomingData(*sessions[i], rate, std::span<const std::int16_t>(incoming[i].data() + position, n));
        hub.audioDataSinkWrite(rate, at);
        position = (position + n) % mic.size();
    }

    std::int32_t rate;
    Device device;
    Rtp::Private::AudioIo::AudioIo hub;
    RecordingSink sinks[3];
    std::unique_ptr<Session> sessions[3];
    std::shared_ptr<Session::Group> group;
    std::vector<std::int16_t> mic;
    std::vector<std::int16_t> incoming[3];
    std::size_t position = 0;
};

// Member A's decoded payloads carry B, C and the microphone, and not A.
bool mixMinusHolds(const krel::shared_ptr<const Rtp::Bridge::IAudioCodecInfo>& codec, std::int32_t captureRate) {
    Conference c(codec, captureRate);
    for (int i = 0; i < 20; ++i)
        c.frame();
    c.sinks[0].record = true;
    for (int i = 0; i < 50; ++i)
        c.frame();
    std::unique_ptr<Rtp::Bridge::IAudioDecoder> decoder = codec->audioCodecInfoCreateDecoder(Rtp::MediaParameters{});
    std::vector<std::int16_t> decoded;
    std::vector<std::int16_t> pcm(2048);
    for (const auto& p : c.sinks[0].payloads) {
        const std::int32_t got = decoder->audioDecoderDecode(pcm, p);
        decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + std::max(got, 0));
    }
    const double rate = codec->audioCodecInfoSampleRate(Rtp::MediaParameters{});
    if (decoded.size() < 40 * static_cast<std::size_t>(rate / 50))
        return false;
    // The codec's own start-up is left out.
    decoded.erase(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(rate / 10));
    return toneLevel(decoded, Conference::frequencies[0], rate) < 0.01 &&
           toneLevel(decoded, Conference::frequencies[1], rate) > 0.1 &&
           toneLevel(decoded, Conference::frequencies[2], rate) > 0.1 &&
           toneLevel(decoded, Conference::micFrequency, rate) > 0.1;
}

void run(benchmark::State& state, krel::shared_ptr<const Rtp::Bridge::IAudioCodecInfo> codec, std::int32_t captureRate) {
    if (!mixMinusHolds(codec, captureRate))
        state.SkipWithError("a member's payloads do not carry the others' mix minus its own");
    Conference c(std::move(codec), captureRate);
    for (int i = 0; i < 20; ++i)
        c.frame();
    for (auto _ : state)
        c.frame();
    state.SetItemsProcessed(state.iterations()); // frames of 20 ms
}

void BM_AudioGroup_MixMinus3_PCMU_8k(benchmark::State& state) {
    run(state, krel::make_shared<Rtp::Codec::PCMU::Info>(), 8000);
}

void BM_AudioGroup_MixMinus3_G722_48k(benchmark::State& state) {
    run(state, krel::make_shared<Rtp::Codec::G722::Info>(), 48000);
}

} // namespace

BENCHMARK(BM_AudioGroup_MixMinus3_PCMU_8k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AudioGroup_MixMinus3_G722_48k)->Unit(benchmark::kMicrosecond);
