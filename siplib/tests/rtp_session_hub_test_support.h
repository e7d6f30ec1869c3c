#pragma once

// An audio hub for the RTP session tests, on the linear test codec and idle device
// (rtp_audio_linear_test_support.h), with calls whose audio hub session sends to a recording stream.
// Time comes from the fake clock; the device's reads and captures are driven step by step.

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include "Rtp_Audio.h"
#include "Rtp_Session.h"
#include "krel_time.h"
#include "rtp_audio_linear_test_support.h"
#include "rtp_session_test_support.h"

namespace Rtp::test {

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


// One call: an RTP session whose audio stream's media component is a hub session sending to `sent`,
// and the peer's tone arriving as 20 ms packets through the stream's packet sink.
struct HubCall {
    RecordedStream sent; // outlives the session's hub session, which writes to it
    std::unique_ptr<Session> session;
    Tone peer;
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
        inside(*session).audioStream().packetSinkWrite(p);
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
        c->peer = Tone{.frequency = frequency};
        c->session = makeSession(plainSettings());
        if (withComponent)
            inside(*c->session).audioStream().setMediaComponent(component(c->sent));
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
    Tone mic{.frequency = 2000};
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
    Tone _tone;
    std::int32_t _bandwidth = 8000;
    Bridge::IAudioDataSink* _sink = nullptr;
    Bridge::IAudioDataSource* _source = nullptr;
};

} // namespace Rtp::test
