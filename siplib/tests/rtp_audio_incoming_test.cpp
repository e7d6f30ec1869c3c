// The audio hub's playback side on the fake clock: packets through a session's packet sink reach the
// decoder its payload type picks (and telephone-event or unknown types do not replace it), sessions at
// different codec rates are converted to the device bandwidth and mixed into one read (their tones
// found by Goertzel), a removed session stops contributing, the mix saturates instead of wrapping, a
// decoder rate the converter cannot reach silences only its own session, the device's nonsense
// requests are refused, and the incoming frame processor primes and processes whole frames.

#include "Rtp_Audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "krel_message_pump.h"
#include "krel_time.h"
#include "rtp_audio_linear_test_support.h"
#include "sip_log_capture.h"

namespace Rtp {
namespace {

using Private::ReceivedRtpPacket;
using Private::AudioIo::AudioIo;
using Private::AudioIo::Session;
using Private::AudioIo::SessionParameters;

// Payloads are the samples themselves, little-endian, so a test chooses exactly what is decoded.
using test::LinearDecoder;
using test::toneLevel;
using FakeDevice = test::IdleDevice;

class SilentEncoder final : public Bridge::IAudioEncoder {
public:
    explicit SilentEncoder(std::int32_t frameSize) : IAudioEncoder(frameSize, 2 * frameSize) {}
    std::unique_ptr<IAudioEncoder> audioEncoderClone() const override {
        return std::make_unique<SilentEncoder>(frameSize());
    }
    std::int32_t audioEncoderEncode(std::span<std::uint8_t>, std::span<const std::int16_t>) override {
        return 0;
    }
};

class LinearCodec final : public Bridge::IAudioCodecInfo {
public:
    LinearCodec(const char* name, const char* number, std::int32_t sampleRate)
        : IAudioCodecInfo(u"Linear", u"L", name, number, 64000, sampleRate) {}
    std::unique_ptr<Bridge::IAudioEncoder>
    audioCodecInfoCreateEncoder(const MediaParameters& p) const override {
        return std::make_unique<SilentEncoder>(sampleRate() * p.AudioPacketTimeInMilliSeconds / 1000);
    }
    std::unique_ptr<Bridge::IAudioDecoder>
    audioCodecInfoCreateDecoder(const MediaParameters&) const override {
        return std::make_unique<LinearDecoder>();
    }
};

// One incoming stream: sends 20 ms packets of a tone (or a constant) at its codec's rate.
struct Sender {
    std::uint8_t payloadType = 0;
    std::int32_t rate = 8000;
    std::int32_t clockRate = 8000;
    double frequency = 0; // 0: the constant `amplitude`
    double amplitude = 8000;
    std::uint32_t sequence = 0;
    std::int64_t sample = 0;

    void send(Session& session) {
        const std::int32_t n = rate / 50;
        std::vector<std::uint8_t> payload;
        for (std::int32_t i = 0; i < n; ++i, ++sample) {
            const double v = frequency == 0 ? amplitude
                                            : amplitude * std::sin(2 * std::numbers::pi * frequency *
                                                                   static_cast<double>(sample) / rate);
            const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)));
            payload.push_back(static_cast<std::uint8_t>(s));
            payload.push_back(static_cast<std::uint8_t>(s >> 8));
        }
        ReceivedRtpPacket p;
        p.payloadType = payloadType;
        p.extendedSequence = sequence;
        p.timestamp = 5000 + sequence * static_cast<std::uint32_t>(clockRate / 50);
        p.ssrc = 0x4242 + payloadType;
        p.payload = payload.data();
        p.payloadLength = static_cast<std::int32_t>(payload.size());
        ++sequence;
        session.packetSinkWrite(p);
    }
};

struct Hub {
    Hub() {
        AudioCodecList codecs;
        codecs.push_back(krel::make_shared<LinearCodec>("PCMU/8000", "0", 8000));
        codecs.push_back(krel::make_shared<LinearCodec>("G722/8000", "9", 16000));
        codecs.push_back(krel::make_shared<LinearCodec>("opus/48000", "111", 48000));
        // A decoder rate no cascade of small stages reaches from 48000 (48/11).
        codecs.push_back(krel::make_shared<LinearCodec>("L11/11000", "97", 11000));
        codecs.push_back(krel::make_shared<LinearCodec>("telephone-event/8000", "101", 8000));
        io = std::make_unique<AudioIo>(device, std::move(codecs));
    }

    std::unique_ptr<Session> session() {
        SessionParameters p;
        p.sinkPayloadName = krel::string("PCMU/8000");
        p.codecOptions.AudioPacketTimeInMilliSeconds = 20;
        p.downstream = &stream;
        p.payloadMap.push_back({97, krel::string("L11/11000")});
        p.payloadMap.push_back({100, krel::string("")}); // an empty name falls back to the static table
        auto s = io->createSession(std::move(p));
        EXPECT_NE(s, nullptr);
        return s;
    }

    // One 20 ms device read at `bandwidth`.
    std::vector<std::int16_t> read(std::int32_t bandwidth) {
        const std::int32_t n = bandwidth / 50;
        std::vector<std::int16_t> out(static_cast<std::size_t>(n), 12345);
        time.advance_ms(20);
        const std::int32_t got =
            io->audioDataSourceRead(bandwidth, out.data(), n, n, krel::time::to_ntp(krel::time::now()));
        out.resize(static_cast<std::size_t>(std::max(got, 0)));
        return out;
    }

    // Every step sends one packet per sender and reads 20 ms; returns the reads after the jitter
    // buffers' start (comfort noise until they hold their starting delay).
    std::vector<std::int16_t> run(std::vector<std::pair<Sender*, Session*>> senders, std::int32_t bandwidth,
                                  int steps, int warmUp = 12) {
        std::vector<std::int16_t> out;
        for (int step = 0; step < steps + warmUp; ++step) {
            for (auto& [sender, s] : senders)
                sender->send(*s);
            const std::vector<std::int16_t> r = read(bandwidth);
            EXPECT_EQ(r.size(), static_cast<std::size_t>(bandwidth / 50));
            if (step >= warmUp)
                out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }

    krel::time::fake_clock time;
    FakeDevice device;
    class NullStream final : public Private::IPayloadSink {
    public:
        bool payloadSinkReady() override { return true; }
        void payloadSinkWrite(bool, std::uint32_t, const std::uint8_t*, std::int32_t) override {}
        std::int32_t payloadSinkWriteDTMF(std::uint32_t, std::uint8_t, bool) override { return 0; }
        void payloadSinkTick(bool, std::uint32_t, const std::uint8_t*, std::int32_t, bool) override {}
    } stream;
    std::unique_ptr<AudioIo> io;
};

TEST(AudioHubIncomingTest, SessionsAtDifferentRatesMixIntoOneDeviceRead) {
    Hub h;
    auto a = h.session();
    auto b = h.session();
    Sender narrow{.payloadType = 0, .rate = 8000, .clockRate = 8000, .frequency = 1000};
    Sender wide{.payloadType = 9, .rate = 16000, .clockRate = 8000, .frequency = 3000};
    for (const std::int32_t device : {48000, 44100, 16000}) {
        SCOPED_TRACE(device);
        const auto mix = h.run({{&narrow, a.get()}, {&wide, b.get()}}, device, 10);
        const double full = 8000.0 / 32768;
        EXPECT_NEAR(toneLevel(mix, 1000, device), full, full * 0.1);
        EXPECT_NEAR(toneLevel(mix, 3000, device), full, full * 0.1);
        EXPECT_LT(toneLevel(mix, 2000, device), full * 0.05);
        EXPECT_LT(toneLevel(mix, 5000, device), full * 0.05);
        EXPECT_FALSE(a->incomingFailed());
        EXPECT_TRUE(a->playoutPosition().valid);
    }

    // Once a session goes, its tone leaves the mix and the other plays on.
    b.reset();
    const auto alone = h.run({{&narrow, a.get()}}, 48000, 10);
    EXPECT_NEAR(toneLevel(alone, 1000, 48000), 8000.0 / 32768, 0.03);
    EXPECT_LT(toneLevel(alone, 3000, 48000), 0.005);
}

// The sum of the sessions is clipped at the 16-bit limits; a wrapped sum would flip its sign.
TEST(AudioHubIncomingTest, MixSaturatesInsteadOfWrapping) {
    struct {
        double first, second;
        std::int16_t expect;
    } cases[] = {
        {30000, 30000, 32767},
        {-30000, -30000, -32768},
        {32767, 1, 32767},
        {20000, -5000, 15000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " + " << c.second);
        Hub h;
        auto a = h.session();
        auto b = h.session();
        Sender s1{.payloadType = 0, .amplitude = c.first};
        Sender s2{.payloadType = 0, .amplitude = c.second};
        const auto mix = h.run({{&s1, a.get()}, {&s2, b.get()}}, 8000, 5);
        ASSERT_FALSE(mix.empty());
        for (const std::int16_t v : mix)
            ASSERT_EQ(v, c.expect);
    }
}

// A decoder rate the converter cannot reach from the device's (48000 / 11000 = 48/11) silences that
// session only and reports it failed; at a device rate it can reach (44000 = 4 x 11000) it plays
// again, and now the 8000 Hz session (44000 / 8000 = 11/2) is the one that fails.
TEST(AudioHubIncomingTest, UnreachableDecoderRateFailsOnlyItsSession) {
    Hub h;
    auto good = h.session();
    auto odd = h.session();
    Sender narrow{.payloadType = 0, .frequency = 1000};
    Sender eleven{.payloadType = 97, .rate = 11000, .clockRate = 11000, .frequency = 2500};
    const auto mix = h.run({{&narrow, good.get()}, {&eleven, odd.get()}}, 48000, 10);
    EXPECT_TRUE(odd->incomingFailed());
    EXPECT_FALSE(good->incomingFailed());
    EXPECT_NEAR(toneLevel(mix, 1000, 48000), 8000.0 / 32768, 0.03);
    EXPECT_LT(toneLevel(mix, 2500, 48000), 0.005);

    const auto swapped = h.run({{&narrow, good.get()}, {&eleven, odd.get()}}, 44000, 10);
    EXPECT_FALSE(odd->incomingFailed());
    EXPECT_TRUE(good->incomingFailed());
    EXPECT_NEAR(toneLevel(swapped, 2500, 44000), 8000.0 / 32768, 0.03);
    EXPECT_LT(toneLevel(swapped, 1000, 44000), 0.005);

    // Back at the device's first rate the failure is reported again, not left stale.
    h.run({{&narrow, good.get()}, {&eleven, odd.get()}}, 48000, 2, 0);
    EXPECT_TRUE(odd->incomingFailed());
    EXPECT_FALSE(good->incomingFailed());
}

// Packets reach the decoder their payload type names; telephone-event packets and types that name no
// codec are dropped without replacing it, and a new codec's type replaces it.
TEST(AudioHubIncomingTest, PayloadTypePicksTheDecoder) {
    Hub h;
    auto s = h.session();
    Sender tone{.payloadType = 0, .frequency = 1000};
    EXPECT_EQ(toneLevel(h.read(8000), 1000, 8000), 0); // no decoder yet: silence

    for (const std::uint8_t other : {101, 55, 100}) {
        SCOPED_TRACE(static_cast<int>(other));
        Sender intruder{.payloadType = other, .frequency = 3000};
        std::vector<std::int16_t> mix;
        for (int step = 0; step < 18; ++step) {
            tone.send(*s);
            if (step % 3 == 0)
                intruder.send(*s);
            const auto r = h.read(8000);
            if (step >= 8)
                mix.insert(mix.end(), r.begin(), r.end());
        }
        EXPECT_NEAR(toneLevel(mix, 1000, 8000), 8000.0 / 32768, 0.03);
        EXPECT_LT(toneLevel(mix, 3000, 8000), 0.005);
    }

    // A change to another codec decodes at its own rate, converted to the device's.
    Sender wide{.payloadType = 9, .rate = 16000, .frequency = 3000};
    const auto after = h.run({{&wide, s.get()}}, 8000, 10);
    EXPECT_NEAR(toneLevel(after, 3000, 8000), 8000.0 / 32768, 0.03);
    EXPECT_LT(toneLevel(after, 1000, 8000), 0.005);
}

// The device's requests are outside input: nonsense sizes and rates are refused, and a read without
// any session is silence of the requested length.
TEST(AudioHubIncomingTest, DeviceRequestsAreBounded) {
    Hub h;
    std::vector<std::int16_t> out(200000, 7);
    const auto now = krel::time::to_ntp(krel::time::now());
    EXPECT_EQ(h.io->audioDataSourceRead(8000, out.data(), 8001, 8001, now), 0);
    EXPECT_EQ(h.io->audioDataSourceRead(0, out.data(), 160, 160, now), 0);
    EXPECT_EQ(h.io->audioDataSourceRead(-8000, out.data(), 160, 160, now), 0);
    EXPECT_EQ(h.io->audioDataSourceRead(AudioIo::maximumBandwidth + 1, out.data(), 160, 160, now), 0);
    EXPECT_EQ(h.io->audioDataSourceRead(8000, nullptr, 160, 160, now), 0);
    EXPECT_EQ(h.io->audioDataSourceRead(8000, out.data(), -5, 160, now), 0);
    // A minimum above the block is taken as the block.
    EXPECT_EQ(h.io->audioDataSourceRead(8000, out.data(), 160, 100000, now), 160);
    for (int i = 0; i < 160; ++i)
        ASSERT_EQ(out[static_cast<std::size_t>(i)], 0);
    EXPECT_EQ(out[160], 7);
}

std::string field(const krel::incident::entry& e, const char* key) {
    const auto* v = e.find(key);
    return v ? std::string(v->data(), static_cast<std::size_t>(v->size())) : "";
}

// A stream switching from PCMU to G.722 logs one decoder update per switch (telephone-event packets
// in between log none), and the device read then logs the converter it needs; reads at an unchanged
// rate log nothing more.
TEST(AudioHubIncomingTest, DecoderAndConverterChangesAreLoggedOnce) {
    krel::message_pump pump;
    Sip::test::kept_entries kept;
    {
        Hub h;
        auto s = h.session();
        Sender narrow{.payloadType = 0, .frequency = 1000};
        Sender dtmf{.payloadType = 101};
        Sender wide{.payloadType = 9, .rate = 16000, .frequency = 3000};
        h.run({{&narrow, s.get()}, {&dtmf, s.get()}}, 8000, 3, 0);
        h.run({{&wide, s.get()}}, 48000, 3, 0);
    }
    ASSERT_TRUE(kept.flush_through(pump));
    std::vector<std::string> updates, changes;
    for (const auto& e : kept.got) {
        const std::string m(e->message.data(), static_cast<std::size_t>(e->message.size()));
        if (m == "Rtp::Private::AudioIo::Session::packetSinkWrite\nUpdated decoder for incoming data.")
            updates.push_back(field(*e, "Incoming Payload Number") + " " +
                              field(*e, "Incoming Payload Name"));
        if (m == "Rtp::Private::AudioIo::Session::audioDataSourceRead\nResampler change required.")
            changes.push_back(field(*e, "Current Resampling Ratio") + " -> " +
                              field(*e, "Required Resampling Ratio"));
    }
    EXPECT_EQ(updates, (std::vector<std::string>{"0 PCMU/8000", "9 G722/8000"}));
    EXPECT_EQ(changes, (std::vector<std::string>{"1/1 -> 3/1"}));
}

// A device reset, and a change of the session's hold states, forget the buffered packets: the tone
// stops until new packets have refilled the jitter buffer.
TEST(AudioHubIncomingTest, DeviceResetForgetsBufferedPackets) {
    for (const bool byHold : {false, true}) {
        SCOPED_TRACE(byHold ? "hold change" : "device reset");
        Hub h;
        auto s = h.session();
        Sender tone{.payloadType = 0, .frequency = 1000};
        for (int i = 0; i < 12; ++i)
            tone.send(*s);
        std::vector<std::int16_t> before;
        for (int i = 0; i < 10; ++i) {
            const auto r = h.read(8000);
            before.insert(before.end(), r.begin(), r.end());
        }
        EXPECT_NEAR(toneLevel(before, 1000, 8000), 8000.0 / 32768, 0.03);

        if (byHold)
            s->setHoldStates(Rtp::HoldState::Held, Rtp::HoldState::Active);
        else
            h.io->audioDataSourceReset();
        std::vector<std::int16_t> after;
        for (int i = 0; i < 5; ++i) {
            const auto r = h.read(8000);
            after.insert(after.end(), r.begin(), r.end());
        }
        EXPECT_LT(toneLevel(after, 1000, 8000), 0.005);
    }
}

// Packets on a network thread, device reads on an audio thread and sessions coming and going on this
// one: the session and hub locks keep decoder changes, reads and removal apart (ASan sees any
// use after free).
TEST(AudioHubIncomingTest, PacketsReadsAndSessionsOnTheirOwnThreads) {
    Hub h;
    auto stay = h.session();
    std::atomic<bool> stop{false};
    std::thread network([&] {
        Sender a{.payloadType = 0, .frequency = 1000};
        Sender b{.payloadType = 9, .rate = 16000, .frequency = 3000};
        while (!stop.load()) {
            a.send(*stay);
            b.send(*stay); // every packet changes the decoder
            std::this_thread::yield();
        }
    });
    std::thread audio([&] {
        std::vector<std::int16_t> out(960);
        const auto now = krel::time::to_ntp(krel::time::now());
        while (!stop.load()) {
            EXPECT_EQ(h.io->audioDataSourceRead(48000, out.data(), 960, 960, now), 960);
            h.io->audioDataSourceReset();
            std::this_thread::yield(); // the hub's lock is not fair; let the main thread in
        }
    });
    for (int i = 0; i < 30; ++i) {
        auto passing = h.session();
        Sender c{.payloadType = 111, .rate = 48000, .clockRate = 48000, .frequency = 500};
        c.send(*passing);
    }
    stop = true;
    network.join();
    audio.join();
    EXPECT_EQ(h.io->sessionCount(), 1);
}

// Scales every sample of its frame by one half and records the frames it processed.
class HalvingProcessor final : public Bridge::IAudioFrameProcessor {
public:
    HalvingProcessor(std::int32_t frameSize, int& frames) : _frameSize(frameSize), _frames(frames) {}
    std::int32_t audioFrameProcessorFrameSize() override { return _frameSize; }
    void audioFrameProcessorProcess(std::int16_t* frame) override {
        for (std::int32_t i = 0; i < _frameSize; ++i)
            frame[i] = static_cast<std::int16_t>(frame[i] / 2);
        ++_frames;
    }

private:
    std::int32_t _frameSize;
    int& _frames;
};

// 480-sample frames against 441-sample device reads: silence while the FIFO fills to three reads in
// whole frames, then continuous processed audio. A frame size of 0 or less, or one longer than a
// second (which would keep the FIFO priming and growing), plays the mix unprocessed.
TEST(AudioHubIncomingTest, FrameProcessorPrimesThenProcessesWholeFrames) {
    struct {
        std::int32_t frameSize;
        std::int16_t expect;
    } cases[] = {{480, 5000}, {0, 10000}, {-480, 10000}, {48001, 10000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frameSize);
        Hub h;
        int frames = 0;
        std::vector<std::int32_t> madeFor;
        h.io->setFrameProcessorFactory([&](std::int32_t bandwidth) {
            madeFor.push_back(bandwidth);
            return std::make_unique<HalvingProcessor>(c.frameSize, frames);
        });
        h.io->setFrameProcessorEnabled(true);
        auto s = h.session();
        Sender dc{.payloadType = 111, .rate = 48000, .clockRate = 48000, .amplitude = 10000};
        for (int i = 0; i < 4; ++i)
            dc.send(*s);
        std::vector<std::int16_t> played;
        int silentReads = 0;
        for (int step = 0; step < 40; ++step) {
            if (step % 2 == 0)
                dc.send(*s);
            std::vector<std::int16_t> out(441, 1);
            h.time.advance_ms(9);
            ASSERT_EQ(
                h.io->audioDataSourceRead(48000, out.data(), 441, 441, krel::time::to_ntp(krel::time::now())),
                441);
            if (std::all_of(out.begin(), out.end(), [](std::int16_t v) { return v == 0; }) && played.empty())
                ++silentReads;
            else
                played.insert(played.end(), out.begin(), out.end());
        }
        ASSERT_FALSE(madeFor.empty());
        EXPECT_EQ(madeFor.back(), 48000);
        if (c.expect == 5000) {
            // Three whole frames (1440) first cover three reads (1323) after the fourth read's mix.
            EXPECT_EQ(silentReads, 3);
            EXPECT_GT(frames, 0);
        } else {
            EXPECT_EQ(silentReads, 0);
            EXPECT_EQ(frames, 0);
        }
        // Past the fade-in of the first frame the output is the steady level, without gaps.
        ASSERT_GT(played.size(), 2000u);
        for (std::size_t i = played.size() - 2000; i < played.size(); ++i)
            ASSERT_EQ(played[i], c.expect) << i;
    }
}

} // namespace
} // namespace Rtp
