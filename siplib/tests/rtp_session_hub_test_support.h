#pragma once

// An audio hub for the RTP session tests: a linear "codec" whose payloads are the samples themselves
// (so what a stream sends can be decoded back and searched for tones), a device that opens without
// running, and calls whose audio hub session sends to a recording stream. Time comes from the fake
// clock; the device's reads and captures are driven step by step.

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include "Rtp_Audio.h"
#include "Rtp_Session.h"
#include "krel_time.h"
#include "rtp_session_test_support.h"

namespace Rtp::test {

class LinearDecoder final : public Bridge::IAudioDecoder {
public:
    std::int32_t audioDecoderFrameSize(std::span<const std::uint8_t> payload) override {
        return static_cast<std::int32_t>(payload.size() / 2);
    }
    std::int32_t audioDecoderDecode(std::span<std::int16_t> pcm,
                                    std::span<const std::uint8_t> payload) override {
        const std::size_t n = payload.size() / 2;
        if (pcm.size() < n)
            return 0;
        for (std::size_t i = 0; i < n; ++i)
            pcm[i] = static_cast<std::int16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
        return static_cast<std::int32_t>(n);
    }
};

class LinearEncoder final : public Bridge::IAudioEncoder {
public:
    explicit LinearEncoder(std::int32_t frameSize) : IAudioEncoder(frameSize, 2 * frameSize) {}
    std::unique_ptr<IAudioEncoder> audioEncoderClone() const override {
        return std::make_unique<LinearEncoder>(frameSize());
    }
    std::int32_t audioEncoderEncode(std::span<std::uint8_t> payload,
                                    std::span<const std::int16_t> pcm) override {
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            payload[2 * i] = static_cast<std::uint8_t>(pcm[i]);
            payload[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(pcm[i]) >> 8);
        }
        return maximumPayloadSize();
    }
};

class LinearCodec final : public Bridge::IAudioCodecInfo {
public:
    LinearCodec() : IAudioCodecInfo(u"Linear", u"L", "PCMU/8000", "0", 64000, 8000) {}
    std::unique_ptr<Bridge::IAudioEncoder>
    audioCodecInfoCreateEncoder(const MediaParameters& p) const override {
        return std::make_unique<LinearEncoder>(8 * p.AudioPacketTimeInMilliSeconds);
    }
    std::unique_ptr<Bridge::IAudioDecoder>
    audioCodecInfoCreateDecoder(const MediaParameters&) const override {
        return std::make_unique<LinearDecoder>();
    }
};

class IdleDevice final : public Bridge::IAudioDevice {
public:
    struct Handle final : Bridge::IAudioDeviceHandle {};
    std::unique_ptr<Bridge::IAudioDeviceHandle> audioDeviceOpen(std::int32_t, Bridge::IAudioDataSink&,
                                                                Bridge::IAudioDataSource&) override {
        return std::make_unique<Handle>();
    }
};

// What a call's audio hub session sent, decoded back to samples.
class RecordedStream final : public Private::IPayloadSink {
public:
    std::vector<std::int16_t> pcm;
    bool payloadSinkReady() override { return true; }
    void payloadSinkWrite(bool, std::uint32_t, const std::uint8_t* payload, std::int32_t length) override {
        for (std::int32_t i = 0; i + 1 < length; i += 2)
            pcm.push_back(static_cast<std::int16_t>(payload[i] | (payload[i + 1] << 8)));
    }
    std::int32_t payloadSinkWriteDTMF(std::uint32_t, std::uint8_t, bool) override { return 16; }
    void payloadSinkTick(bool, std::uint32_t, const std::uint8_t*, std::int32_t, bool) override {}
    std::vector<std::int16_t> last(std::size_t n) const {
        return {pcm.end() - static_cast<std::ptrdiff_t>(std::min(n, pcm.size())), pcm.end()};
    }
};

// Amplitude of the `frequency` component of a block (1.0 for a full-scale sine), by Goertzel.
inline double toneLevel(const std::vector<std::int16_t>& x, double frequency, double rate) {
    if (x.empty())
        return 0;
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (const std::int16_t v : x) {
        const double s0 = v / 32768.0 + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

struct SineTone {
    double frequency = 0;
    double amplitude = 6000;
    std::int64_t sample = 0;
    std::vector<std::int16_t> next(std::int32_t rate, std::int32_t n) {
        std::vector<std::int16_t> out(static_cast<std::size_t>(n));
        for (auto& v : out) {
            v = static_cast<std::int16_t>(std::lround(
                amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(sample) / rate)));
            ++sample;
        }
        return out;
    }
};

// One call: an RTP session whose audio stream's media component is a hub session sending to `sent`,
// and the peer's tone arriving as 20 ms packets through the stream's packet sink.
struct HubCall {
    RecordedStream sent; // outlives the session's hub session, which writes to it
    std::unique_ptr<Session> session;
    SineTone peer;
    std::uint32_t sequence = 0;

    void receive() {
        const std::vector<std::int16_t> samples = peer.next(8000, 160);
        std::vector<std::uint8_t> payload;
        for (const std::int16_t s : samples) {
            payload.push_back(static_cast<std::uint8_t>(s));
            payload.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
        }
        Private::ReceivedRtpPacket p;
        p.payloadType = 0;
        p.extendedSequence = sequence;
        p.timestamp = 7000 + sequence * 160;
        p.ssrc = 0x5150;
        p.payload = payload.data();
        p.payloadLength = static_cast<std::int32_t>(payload.size());
        ++sequence;
        session->audioStream().packetSinkWrite(p);
    }
};

struct TestHub {
    TestHub() {
        AudioCodecList codecs;
        codecs.push_back(krel::make_shared<LinearCodec>());
        io = std::make_unique<Private::AudioIo::AudioIo>(device, std::move(codecs));
    }

    std::unique_ptr<Private::AudioIo::Session> component(Private::IPayloadSink& downstream) {
        Private::AudioIo::SessionParameters p;
        p.sinkPayloadName = krel::string("PCMU/8000");
        p.codecOptions.AudioPacketTimeInMilliSeconds = 20;
        p.downstream = &downstream;
        auto c = io->createSession(std::move(p));
        if (c)
            c->concludeEarlySession();
        return c;
    }

    // A call whose session has its hub session from the start (unless `withComponent` is false).
    std::unique_ptr<HubCall> call(double frequency, bool withComponent = true) {
        auto c = std::make_unique<HubCall>();
        c->peer = SineTone{.frequency = frequency};
        c->session = makeSession(plainSettings());
        if (withComponent)
            c->session->audioStream().setMediaComponent(component(c->sent));
        return c;
    }

    // Steps of 20 ms at 8000 Hz: every call receives a packet, the device reads playback and captures a
    // microphone block.
    void run(const std::vector<HubCall*>& calls, int steps) {
        for (int step = 0; step < steps; ++step) {
            for (HubCall* c : calls)
                c->receive();
            time.advance_ms(20);
            std::vector<std::int16_t> out(160);
            io->audioDataSourceRead(8000, out.data(), 160, 160, krel::time::to_ntp(krel::time::now()));
            io->audioDataSinkWrite(8000, mic.next(8000, 160));
        }
    }

    krel::time::fake_clock time;
    IdleDevice device;
    std::unique_ptr<Private::AudioIo::AudioIo> io;
    SineTone mic{.frequency = 2000};
};

// A sound device of a call on real sockets: it captures its tone and records what the hub gives it to
// play, stepped by the test.
class CallDevice final : public Bridge::IAudioDevice {
public:
    explicit CallDevice(double frequency) { _tone.frequency = frequency; }

    struct Handle final : Bridge::IAudioDeviceHandle {
        explicit Handle(CallDevice& d) : device(d) {}
        ~Handle() override {
            device._sink = nullptr;
            device._source = nullptr;
        }
        CallDevice& device;
    };
    std::unique_ptr<Bridge::IAudioDeviceHandle> audioDeviceOpen(std::int32_t bandwidth, Bridge::IAudioDataSink& sink,
                                                                Bridge::IAudioDataSource& source) override {
        _bandwidth = bandwidth;
        _sink = &sink;
        _source = &source;
        played.clear();
        return std::make_unique<Handle>(*this);
    }

    void step(std::int32_t ms) {
        if (!_sink || !_source)
            return;
        const std::int32_t n = _bandwidth * ms / 1000;
        const std::vector<std::int16_t> block = microphoneOn ? _tone.next(_bandwidth, n)
                                                             : std::vector<std::int16_t>(static_cast<std::size_t>(n));
        _sink->audioDataSinkWrite(_bandwidth, block);
        std::vector<std::int16_t> out(static_cast<std::size_t>(n));
        const std::int32_t got =
            _source->audioDataSourceRead(_bandwidth, out.data(), n, n, krel::time::to_ntp(krel::time::now()));
        out.resize(static_cast<std::size_t>(std::max(got, 0)));
        played.insert(played.end(), out.begin(), out.end());
    }

    // The level of `frequency` in the last `ms` of playback (1.0 full scale).
    double heard(double frequency, std::int32_t ms) const {
        const std::size_t n = std::min(played.size(), static_cast<std::size_t>(_bandwidth) * ms / 1000);
        const std::vector<std::int16_t> tail(played.end() - static_cast<std::ptrdiff_t>(n), played.end());
        return toneLevel(tail, frequency, _bandwidth);
    }
    double frequency() const noexcept { return _tone.frequency; }
    // The tone's level as captured.
    double level() const noexcept { return _tone.amplitude / 32768.0; }

    bool microphoneOn = true;
    std::vector<std::int16_t> played;

private:
    SineTone _tone;
    std::int32_t _bandwidth = 8000;
    Bridge::IAudioDataSink* _sink = nullptr;
    Bridge::IAudioDataSource* _source = nullptr;
};

} // namespace Rtp::test
